"""A fleet task run again under its key (Dask recomputes the task of a worker
that died after it committed) finds its own earlier write: one evaluation, one
check, one issue of the day, and the same answer as the first run."""
import pytest

from Tessaril.operation import deployment
from Tessaril.operation import fleet
from Tessaril.farms import weather
from Tessaril.config import settings
from Tessaril.db.evaluation_tables import EvaluationsTB
from Tessaril.db.monitor_tables import MonitorChecksTB

from deploy_support import FARM


def test_an_evaluation_task_run_twice_under_its_key_stores_one_evaluation(farm):
    key = fleet.request_key("r1", FARM)
    before = len(EvaluationsTB.find())
    first, reason = fleet.evaluate_task(settings.DATABASE_URL, FARM, "2019-06-20", "2019-06-29", request_key=key)
    assert reason is None
    scores_then = [(r.graph_id, r.score, r.evaluated_at) for r in first["ranked"]]
    again, _ = fleet.evaluate_task(settings.DATABASE_URL, FARM, "2019-06-20", "2019-06-29", request_key=key)
    assert again["evaluation_id"] == first["evaluation_id"]
    # The stored rows, as the first run wrote them, not the second run's own times.
    assert [(r.graph_id, r.score, r.evaluated_at) for r in again["ranked"]] == scores_then
    assert [r["id"] for r in EvaluationsTB.find(request_key=key)] == [first["evaluation_id"]]
    # Another request is another evaluation; one without a key too.
    other, _ = fleet.evaluate_task(settings.DATABASE_URL, FARM, "2019-06-20", "2019-06-29", request_key=fleet.request_key("r2", FARM))
    assert other["evaluation_id"] != first["evaluation_id"] and len(EvaluationsTB.find()) == before + 2


def test_a_daily_task_run_twice_under_its_key_stores_one_check_and_reports_its_issue(farm):
    deployment.promote(FARM)
    weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)
    key = fleet.request_key("r1", FARM)
    runs = [fleet.daily_task(settings.DATABASE_URL, FARM, "2019-06-29 12:00", request_key=key) for _ in range(2)]
    (first, reason), (again, _) = runs
    assert reason is None
    assert (first["forecast"]["rows_written"], first["forecast"]["already"]) == (24, False)
    # Run again, the same issue as the first run reported it, not "already issued".
    for field in ("day", "graph_id", "rows_written", "weather_run_id", "already", "issued_at"):
        assert again["forecast"][field] == first["forecast"][field], field
    assert len(MonitorChecksTB.find()) == 1 and MonitorChecksTB.find()[0]["request_key"] == key
    # A new request of the same day finds the day issued already, and checks again.
    later, _ = fleet.daily_task(settings.DATABASE_URL, FARM, "2019-06-29 12:00", request_key=fleet.request_key("r2", FARM))
    assert later["forecast"]["already"] and len(MonitorChecksTB.find()) == 2
