"""A farm says what its time stamps mark: the start or the end of each step."""
import pytest
from click.testing import CliRunner

from Tessaril.farms import registry as farms
from Tessaril.farms import measured as measured_farms
from Tessaril.logger import rlog


def _cli(home, *args):
    from Tessaril.cli import main

    level = rlog.level
    result = CliRunner().invoke(main, list(args) + ["--home", str(home)])
    rlog.setLevel(level)
    return result


def test_the_label_is_stored_shown_changed_and_kept_on_replace(tmp_home):
    result = _cli(tmp_home, "farm", "add", "roof", "--csv", farms.DEMO_CSV, "--capacity", "4", "--label", "start")
    assert result.exit_code == 0, result.output
    assert "Steps labelled by their start: each is known once it ends." in result.output
    assert farms.get_farm("roof")["step_label"] == "start"
    # Adding it again the same way is unchanged; with another label it is refused without --replace.
    assert "unchanged" in _cli(tmp_home, "farm", "add", "roof", "--csv", farms.DEMO_CSV, "--capacity", "4", "--label", "start").output
    refused = _cli(tmp_home, "farm", "add", "roof", "--csv", farms.DEMO_CSV, "--capacity", "4", "--label", "end")
    assert refused.exit_code == 1 and "other step label" in refused.output
    assert farms.add_farm("roof", farms.DEMO_CSV, 4.0, replace=True)["step_label"] == "start"
    result = _cli(tmp_home, "farm", "set", "roof", "--label", "end")
    assert result.exit_code == 0 and "steps labelled by their end: each is known at its time stamp." in result.output
    assert farms.get_farm("roof")["step_label"] == "end"
    bad = _cli(tmp_home, "farm", "set", "roof", "--label", "middle")
    assert bad.exit_code == 2 and farms.get_farm("roof")["step_label"] == "end"


def test_a_new_farm_reads_its_stamps_as_ends_and_the_shipped_series_as_starts(tmp_home):
    assert farms.add_farm("roof", farms.DEMO_CSV, 4.0)["step_label"] == "end"
    measured_farms.register_measured_farms()
    farms.register_demo_farm()
    assert {f["farm_id"]: f["step_label"] for f in farms.list_farms()} == {
        "roof": "end", "pv-denver": "start", "pvdaq-50": "start", "serf-east": "start",
    }
    with pytest.raises(farms.FarmDataError, match="step label 'middle': expected start or end"):
        farms.set_farm("roof", step_label="middle")
