import pytest

from deploy_support import beam_code, train_graph


@pytest.fixture
def farm(tmp_home):
    """A workspace with the catalogue, the demo farm and two scored graphs of
    it: ridge (score 0.91) and one of the stored-code BeamShare (0.95, the
    best). Returns the ids: beam (component), ridge, best (graphs)."""
    from Tessaril import components, workspace

    workspace.prepare()
    beam = components.add_component("Estimator", code=beam_code(1.0), class_name="BeamShare", name="Beam share")
    clip = (131, {"params": {"lower": 0.0, "upper": 4.0}})
    ridge = train_graph("ridge", [(112, {}), (122, {"params": {"alpha": 1.0}}), clip], score=0.91)
    best = train_graph("beam", [(beam, {"params": {"share": 1.0}}), clip], score=0.95)
    return {"beam": beam, "ridge": ridge, "best": best, "clip": clip}
