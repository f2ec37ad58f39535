"""The ``tessaril`` command line."""
import functools
import json
import logging
import os

import click

__all__ = ["main"]

DEFAULT_HOME = "./tessaril-demo"


class CliError(click.ClickException):
    """Bad input: shown as one line, exit status 1."""


def _first_line(text):
    lines = [line.strip() for line in str(text).strip().splitlines() if line.strip()]
    if not lines:
        return ""
    if lines[0].startswith("Traceback"):
        # A wrapped failure (the traceback text, then what failed): the cause and the summary.
        causes = [line for line in lines[:-1] if not line.startswith(("Traceback", "File ", "^", "~"))]
        return ("%s (%s)" % (lines[-1], causes[-1])) if causes else lines[-1]
    return lines[0]


def _safe_url(url):
    try:
        from sqlalchemy.engine import make_url

        return make_url(url).render_as_string(hide_password=True)
    except Exception:
        return "<unreadable database URL>"


def _database_error(exc):
    from Tessaril.config import settings

    orig = getattr(exc, "orig", None)
    reason = _first_line(orig if orig is not None else exc) or type(exc).__name__
    return CliError("cannot use the database %s: %s" % (_safe_url(settings.DATABASE_URL), reason))


# Database drivers that SQLAlchemy imports when it makes the engine.
_DRIVERS = ("psycopg", "psycopg2", "asyncpg", "pg8000", "pymysql", "MySQLdb", "mysql", "cx_Oracle", "oracledb", "pyodbc")


def friendly_errors(command):
    """Turn every failure of ``command`` into a one-line error and exit status 1."""

    @functools.wraps(command)
    def wrapper(*args, **kwargs):
        from sqlalchemy import exc as sa_exc

        try:
            return command(*args, **kwargs)
        except (click.ClickException, click.exceptions.Exit, click.Abort):
            raise
        except (sa_exc.OperationalError, sa_exc.InterfaceError, sa_exc.ArgumentError, sa_exc.NoSuchModuleError) as exc:
            raise _database_error(exc) from None
        except ImportError as exc:
            from Tessaril.config import settings

            if (exc.name or "").split(".")[0] in _DRIVERS:
                raise CliError(
                    "the database %s needs the driver %s, which is not installed; for PostgreSQL install "
                    "\"Tessaril[postgres]\""
                    % (_safe_url(settings.DATABASE_URL), exc.name)
                ) from None
            raise CliError("%s: %s" % (type(exc).__name__, _first_line(exc))) from None
        except Exception as exc:
            raise CliError("%s: %s" % (type(exc).__name__, _first_line(exc))) from None

    return wrapper


def home_option(command):
    return click.option(
        "--home",
        type=click.Path(file_okay=False),
        default=DEFAULT_HOME,
        show_default=True,
        envvar="TESSARIL_HOME",
        show_envvar=True,
        help="Workspace folder: the SQLite database (unless TESSARIL_DATABASE_URL names another), "
        "the code cache of stored components and the graph store.",
    )(command)


def _use_home(home):
    from Tessaril.config import settings

    settings.HOME = home


def _open_database():
    """Connect, and check that the package's tables are there."""
    from sqlalchemy import inspect
    from sqlalchemy.engine import make_url

    from Tessaril.config import settings
    from Tessaril.db import models

    url = make_url(settings.DATABASE_URL)
    if url.get_backend_name() == "sqlite" and url.database not in (None, "", ":memory:"):
        if not url.database.startswith("file:") and not os.path.exists(url.database):
            raise CliError(
                "no database at %s: run `tessaril demo` first, or point --home or TESSARIL_DATABASE_URL at one" % url.database
            )
    with models.get_engine().connect() as connection:
        present = set(inspect(connection).get_table_names())
    missing = [t for t in ("modules", "graphs") if t not in present]
    if missing:
        raise CliError(
            "the database %s has no Tessaril tables (%s): run `tessaril demo` to create them"
            % (_safe_url(settings.DATABASE_URL), ", ".join(missing))
        )


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.option("-v", "--verbose", is_flag=True, help="Show the package log on standard error.")
def main(verbose):
    """Train, evaluate and rank the power-forecasting graphs of energy farms.

    Every command works in a workspace folder (--home) and on the database
    that the environment variable TESSARIL_DATABASE_URL names (any
    SQLAlchemy URL, for instance postgresql://user:password@host/dbname;
    default: an SQLite file in the workspace).

    Start with `tessaril demo`.
    """
    from Tessaril.logger import rlog

    # The log carries full tracebacks; without -v a failure is the one-line error alone.
    rlog.setLevel(logging.INFO if verbose else logging.CRITICAL + 1)


@main.command()
@home_option
@friendly_errors
def demo(home):
    """Train and evaluate the demo farm's forecasting graphs.

    Registers the catalogue, trains six day-ahead forecasting graphs for a 4 kW
    PV farm on three months of hourly data (March to May), back-tests them on
    June, scores them with 1 - RMSE / capacity, writes the scores to the graph
    table, prints them ranked and draws demo.png in the workspace. A second
    run reuses the trained graphs and gives the same scores.
    """
    from Tessaril import demo as demo_module

    demo_module.run(home, echo=click.echo)


@main.command()
@home_option
@friendly_errors
def catalogue(home):
    """List the available components by node class."""
    from Tessaril import demo as demo_module

    _use_home(home)
    _open_database()
    families, count, table = demo_module.show_catalogue()
    if not count:
        click.echo("The catalogue is empty: `tessaril demo` registers one.")
        return
    click.echo("%d components under %d node classes" % (count, families))
    click.echo(table)


@main.command()
@home_option
@click.option("--farm", metavar="FARM", help="Only the graphs of this farm (its biz_id).")
@friendly_errors
def graphs(home, farm):
    """List graphs with their score, status and evaluation time."""
    from Tessaril import report
    from Tessaril.db.models import GraphsTB

    _use_home(home)
    _open_database()
    filters = {"available": 1}
    if farm:
        filters["biz_id"] = farm
    rows = GraphsTB.find(**filters)
    if not rows:
        click.echo("No graphs%s." % (" of farm %s" % farm if farm else ""))
        return
    table = [
        [r["id"], r["biz_id"], r["name"], r["category"], r["status"], r["score"], r["e_status"], r["evaluate_time"]]
        for r in rows
    ]
    click.echo(report.format_table(["id", "farm", "name", "category", "status", "score", "evaluation", "evaluated at"], table))


def _capacity(node):
    params = node.params.get("params") or {}
    if isinstance(params, str):
        try:
            params = json.loads(params)
        except ValueError:
            return None
    return params.get("capacity") if isinstance(params, dict) else None


@main.command()
@home_option
@click.argument("graph_id", type=int)
@click.option("--daily", is_flag=True, help="Also score every day of the period.")
@click.option("--plot", "plot_path", type=click.Path(dir_okay=False), metavar="FILE", help="Write the back-test and the scores as a PNG.")
@friendly_errors
def evaluate(home, graph_id, daily, plot_path):
    """Run the evaluation graph GRAPH_ID over the trained graphs of its farm.

    Back-tests every successfully trained graph of the farm, prints the
    scores ranked and, when the evaluation node says so (as the demo's
    does), writes score, status and time to the graph table.
    """
    from Tessaril import demo as demo_module
    from Tessaril import report
    from Tessaril.constants import GRAPHTYPE, STATUS
    from Tessaril.db.models import GraphsTB
    from Tessaril.graph import evaluation_node
    from Tessaril.storage import store

    _use_home(home)
    _open_database()
    record = GraphsTB.find_one(id=graph_id)
    if record is None:
        raise CliError("no graph with id %d: `tessaril graphs` lists them" % graph_id)
    if record["category"] != GRAPHTYPE.EVALUATE:
        raise CliError("graph %d (%s) is a %s graph, not an evaluation graph" % (graph_id, record["name"], record["category"]))
    if not record.get("biz_id"):
        raise CliError("evaluation graph %d belongs to no farm: its biz_id is empty" % graph_id)
    if not store.has_graph(graph_id):
        raise CliError("evaluation graph %d is not in the graph store %s" % (graph_id, store.path(graph_id)))
    trained = GraphsTB.find(
        userid=record["userid"],
        biz_id=record["biz_id"],
        biz_type_code=record["biz_type_code"],
        status=STATUS.SUCCESS,
        available=1,
        category=GRAPHTYPE.TRAIN,
    )
    if not any(store.has_graph(r["id"]) for r in trained):
        raise CliError("farm %s has no trained graphs to evaluate" % record["biz_id"])

    graph = store.load_graph(graph_id)
    backtest, ranked, daily_scores = demo_module.evaluate(graph, return_daily_score=daily)
    click.echo("%s (graph %d), farm %s:" % (record["name"], graph_id, record["biz_id"]))
    click.echo(report.format_table(["rank", "graph", "name", "score", "status", "evaluated at"], ranked))
    if daily and daily_scores is not None:
        names = {row[1]: row[2] for row in ranked}
        columns = list(daily_scores.columns)
        rows = [[day.strftime("%Y-%m-%d")] + [float(v) for v in values] for day, values in zip(daily_scores.index, daily_scores.to_numpy())]
        click.echo("")
        click.echo("Daily scores:")
        click.echo(report.format_table(["day"] + [str(names.get(c, c)) for c in columns], rows))
    if plot_path:
        capacity = _capacity(evaluation_node(graph))
        report.plot_evaluation(plot_path, backtest, ranked, capacity=capacity, title="%s, farm %s" % (record["name"], record["biz_id"]))
        click.echo("")
        click.echo("Picture: %s" % os.path.abspath(plot_path))


if __name__ == "__main__":  # pragma: no cover
    main(prog_name="tessaril")
