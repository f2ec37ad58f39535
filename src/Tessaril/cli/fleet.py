"""``tessaril fleet``: train and evaluate many farms at once on a Dask cluster."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import check_cluster, cluster_options, home_option, output_option, pass_workspace, show_progress
from Tessaril.cli.output import TRAINED_COLUMNS, Column, echo_ranked, emit_document, emit_evaluations, farm_document, trained_rows


@main.group()
def fleet():
    """Train and evaluate many farms at once, on Dask distributed.

    One task per farm (and per graph when training) runs on a local cluster
    of worker processes, or on a cluster started by hand with `dask
    scheduler` and `dask worker` (--scheduler). Every worker reads the farms,
    the components and the trained graphs from the database
    (TESSARIL_DATABASE_URL, which must name the same database for every
    worker: PostgreSQL for several machines) and writes its results there,
    each exactly once.
    """


@fleet.command("add-measured")
@home_option
@click.option("--replicas", type=int, default=0, show_default=True, metavar="N", help="Also register N replicas of each, at most 1000 (the same data under the ids FARM-replica-1 ... FARM-replica-N).")
@output_option
@pass_workspace
def fleet_add_measured(setup, replicas, output):
    """Register the shipped farms of measured power: pvdaq-50 and serf-east.

    Two PV systems in Golden, Colorado, with 15-minute measured AC power and
    satellite weather (the package's data README tells where the data comes
    from). Replicas, named as such, give a fleet more farms to try.
    """

    records = api.register_with_replicas(replicas)
    if output != "table":
        listed = [farm_document(r) for r in records]
        emit_document(output, listed, columns=[Column(k, kind="list" if k == "columns" else "any") for k in (listed[0] if listed else {})], rows=listed)
        return
    for record in records:
        click.echo("Farm %s (%s): %d rows every %s, %g kW" % (record["farm_id"], record["name"], record["rows"], record["freq"], record["capacity"]))


@fleet.command("train")
@home_option
@cluster_options
@click.option("--plan", "plan_path", required=True, type=click.Path(dir_okay=False), metavar="FILE", help="The plan file (TOML): the graphs to train for every farm.")
@click.option("--start", metavar="DATE", help="Start of the training period (default: the farm's first day).")
@click.option("--end", metavar="DATE", help="End of the training period, included (default: the day before the last 30 days).")
@click.option("--retrain", is_flag=True, help="Train every graph again, even when a stored one is up to date.")
@output_option
@pass_workspace
def fleet_train(setup, farm_ids, workers, scheduler, plan_path, start, end, retrain, output):
    """Train the graphs of a plan for the farms, one task per farm and graph."""

    check_cluster(workers, scheduler)
    # Read here: workers on other machines do not have the file.
    plan = api.load_plan(plan_path)
    try:
        results = api.fleet_train(
            list(farm_ids) or None, plan, workers=workers, scheduler=scheduler, progress=show_progress(), start=start, end=end, retrain=retrain
        )
        failure = None
    except api.FleetError as exc:
        results, failure = exc.results, exc
    if output != "table":
        listed = [row for farm_id, rows in results.items() for row in trained_rows(farm_id, rows)]
        document = [{"farm_id": farm_id, "graphs": [{k: v for k, v in r.items() if k != "farm_id"} for r in trained_rows(farm_id, rows)]} for farm_id, rows in results.items()]
        emit_document(output, document, columns=TRAINED_COLUMNS, rows=listed)
        if failure is not None:
            raise failure
        return
    for farm_id, rows in results.items():
        click.echo("Trained graphs of farm %s: %s" % (farm_id, ", ".join("%s [%s] %s" % (r["name"], r["id"], r["outcome"]) for r in rows)))
    if failure is not None:
        raise failure


@fleet.command("evaluate")
@home_option
@cluster_options
@click.option("--start", metavar="DATE", help="Start of the evaluation period (default: 30 days before its end).")
@click.option("--end", metavar="DATE", help="End of the evaluation period, included (default: the farm's last day).")
@output_option
@pass_workspace
def fleet_evaluate(setup, farm_ids, workers, scheduler, start, end, output):
    """Evaluate every trained graph of the farms, one task per farm, and print
    each farm's ranked scores.

    --output json prints a list of the farms' evaluations, as `tessaril
    evaluate --farm --output json` prints one; --output csv the ranked rows
    of every farm, each with its farm's id.
    """

    check_cluster(workers, scheduler)
    try:
        results = api.fleet_evaluate(list(farm_ids) or None, start=start, end=end, workers=workers, scheduler=scheduler, progress=show_progress())
        failure = None
    except api.FleetError as exc:
        results, failure = exc.results, exc

    def table():
        for index, (farm_id, result) in enumerate(results.items()):
            if index:
                click.echo("")
            echo_ranked(farm_id, result, api.get_farm(farm_id)["capacity"])

    evaluated = [(farm_id, result, api.get_farm(farm_id)["capacity"]) for farm_id, result in results.items()] if output != "table" else []
    emit_evaluations(output, evaluated, table=table)
    if failure is not None:
        raise failure
