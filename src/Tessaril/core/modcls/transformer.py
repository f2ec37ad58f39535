"""The Transformer node: reshapes a frame with a fitted transformation."""
import pandas as pd

from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, descriptor, params_descriptor
from Tessaril.graph.frames import as_frame, fitted_algorithm, flag, label_columns, new_algorithm

__all__ = ["Transformer"]


class Transformer(ModclsBase):
    """Fits its algorithm on the whole frame, labels included (a lag of the
    measured power is a feature); with the parameter "with_labels" false, on the
    feature columns only, passing the label columns through unchanged (a scaler
    must not rescale what the graph forecasts)."""

    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [
        descriptor("with_labels", "变换标签列", value_type="bool", value=True, desc="为假时标签列不交给变换"),
        params_descriptor(),
    ]

    def fit(self, df):
        algorithm = new_algorithm(self)
        part, kept = self._split(df)
        if hasattr(algorithm, "fit_transform"):
            result = algorithm.fit_transform(part)
        else:
            algorithm.fit(part)
            result = algorithm.transform(part)
        return self.node, self._join(as_frame(result, part, algorithm), kept)

    def predict(self, df):
        algorithm = fitted_algorithm(self)
        part, kept = self._split(df)
        return self.node, self._join(as_frame(algorithm.transform(part), part, algorithm), kept)

    def _split(self, df):
        if flag(self.all_params.get("with_labels", True)):
            return df, None
        labels = [label for label in label_columns(self.all_params) if label in df.columns]
        if not labels:
            return df, None
        return df.drop(columns=labels), df[labels]

    @staticmethod
    def _join(frame, kept):
        if kept is None:
            return frame
        return pd.concat([frame, kept.reindex(frame.index)], axis=1)
