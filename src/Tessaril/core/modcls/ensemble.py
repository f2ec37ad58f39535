"""The Ensemble node: combines the predictions of several upstream nodes."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, params_descriptor

__all__ = ["Ensemble"]


class Ensemble(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [params_descriptor()]

    def fit(self, *dfs):
        # Only predict is required of an ensemble; a fixed rule has nothing to fit.
        algorithm = self.get_instance()
        if hasattr(algorithm, "fit"):
            algorithm.fit(*dfs)
        return self.node, algorithm.predict(*dfs)

    def predict(self, *dfs):
        return self.node, self.get_instance().predict(*dfs)
