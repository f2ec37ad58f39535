"""The PostProcessor node: adjusts predictions, the same way in training and in use."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, params_descriptor
from Tessaril.graph.frames import as_frame, fitted_algorithm, new_algorithm

__all__ = ["PostProcessor"]


class PostProcessor(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [params_descriptor()]

    FIT_OUTPUT_OPTIONAL = True

    @classmethod
    def fit_reads_input(cls, node):
        return hasattr(node.module.cls, "fit")

    def fit(self, df, forecast=True):
        # Only transform is required of a post-processor; fit when it has one.
        algorithm = new_algorithm(self)
        if hasattr(algorithm, "fit"):
            algorithm.fit(df)
        if not forecast:
            return self.node, None
        return self.node, as_frame(algorithm.transform(df), df, algorithm)

    def predict(self, df):
        algorithm = fitted_algorithm(self)
        return self.node, as_frame(algorithm.transform(df), df, algorithm)
