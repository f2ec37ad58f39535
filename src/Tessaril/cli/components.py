"""``tessaril component``: add, update and show users' components."""
import json

import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.errors import CliUsageError
from Tessaril.cli.options import home_option, output_option, pass_setup, pass_workspace
from Tessaril.cli.output import Column, emit, emit_document, json_value, records


@main.group()
def component():
    """Register your own components, update their code, show them, retire them.

    A component is a class under one of the built-in node classes (its
    family: DataSource, Transformer, Estimator, Ensemble, PostProcessor,
    Metrics, Runner, Evaluate). `tessaril catalogue` lists them all.
    """


@component.command("add")
@home_option
@click.option("--family", required=True, metavar="FAMILY", help="The node class it works under: Transformer, Estimator, PostProcessor, DataSource, Evaluate, ...")
@click.option("--import-path", metavar="a.b.Class", help="A class that every worker can import, e.g. sklearn.linear_model.Ridge.")
@click.option("--code-file", type=click.Path(dir_okay=False), metavar="FILE", help="A Python file whose source is stored in the database.")
@click.option("--class", "class_name", metavar="NAME", help="With --code-file: the class, when the file defines several.")
@click.option("--shipped", metavar="NAME", help="A class shipped in Tessaril.core.modules, e.g. ClipPower.")
@click.option("--name", metavar="TEXT", help="Display name (default: the class name).")
@output_option
@pass_setup
def component_add(setup, family, import_path, code_file, class_name, shipped, name, output):
    """Register a component and print its id.

    Give one of --import-path, --code-file and --shipped. The class is
    loaded and checked against the family's rule first (an Estimator needs
    fit and predict, a Transformer transform and fit or fit_transform, ...);
    a class that fails is refused with the reason and nothing is stored.
    Adding the same component again prints the id it already has and says
    "unchanged", so a script may run again.

    \b
    Examples:
      tessaril component add --family Estimator --import-path sklearn.linear_model.Lasso --name Lasso
      tessaril component add --family Estimator --code-file my_model.py
    """

    if sum(v is not None for v in (import_path, code_file, shipped)) != 1:
        raise CliUsageError("give one of --import-path, --code-file and --shipped")
    if class_name is not None and code_file is None:
        raise CliUsageError("--class goes with --code-file")
    setup.open()
    added = api.add_component_outcome(
        family, import_path=import_path, code_file=code_file, class_name=class_name, shipped=shipped, name=name
    )
    shown = api.show_component(added["id"])
    if output != "table":
        document = {"id": added["id"], "name": shown["name"], "kind": shown["kind"], "cls_name": shown["cls_name"], "family": shown["family"], "outcome": added["outcome"]}
        emit_document(output, document)
        return
    click.echo(
        "Component %d: %s (%s %s under %s)%s"
        % (added["id"], shown["name"], shown["kind"], shown["cls_name"], shown["family"], ", unchanged" if added["outcome"] == "unchanged" else "")
    )


@component.command("update")
@home_option
@click.argument("component_id", type=int)
@click.option("--code-file", required=True, type=click.Path(dir_okay=False), metavar="FILE", help="The new code: it must define the component's class.")
@output_option
@pass_workspace
def component_update(setup, component_id, code_file, output):
    """Store new code for the stored-code component COMPONENT_ID.

    The code is checked as `component add` checks it; then it is stored and
    the version goes up by one (code equal to the stored code changes nothing). Every process, a long-running one too, uses
    the new code the next time it builds the component: the next training
    and evaluation do.
    """

    record = api.update_component(component_id, code_file=code_file)
    if output != "table":
        emit_document(output, {"id": record["id"], "name": record["name"], "version": record["version"], "unchanged": bool(record.get("unchanged"))})
        return
    if record.get("unchanged"):
        click.echo("Component %d: %s, version %s: unchanged, the same code is stored already" % (record["id"], record["name"], record["version"]))
        return
    click.echo("Component %d: %s, version %s" % (record["id"], record["name"], record["version"]))


PARAMETER_COLUMNS = [
    Column("name", "parameter"),
    Column("scope", "of"),
    Column("required", kind="any"),
    Column("default", kind="any"),
    Column("doc", "description"),
    # The English beside a node class's own text that is not in English.
    Column("doc_en", "in English"),
]


def _described(parameter):
    """The description, and beside it its English when it is a node class's text in another language."""
    doc, english = parameter.get("doc") or "", parameter.get("doc_en")
    return "%s (%s)" % (doc, english) if english else doc


@component.command("show")
@home_option
@click.argument("component_id", type=int)
@click.option("--code", "with_code", is_flag=True, help="Also print a stored-code component's code.")
@output_option
@pass_workspace
def component_show(setup, component_id, with_code, output):
    """Show a component: its record, the class it resolves to, its parent
    chain, the verdict of its family's check, the parameters a plan's step may
    give it (its class's, then its node class's) and the columns its node
    class passes to it.

    JSON gives the whole record, the parameters as a list; CSV gives the
    parameters, one line each.

    \b
    Example:
      tessaril component show 122 --output json
    """

    shown = api.show_component(component_id)
    parameters = shown["parameters"]
    if output == "json":
        document = dict(shown)
        if not with_code:
            document.pop("code", None)
        document["parameters"] = records(PARAMETER_COLUMNS, parameters)
        click.echo(json.dumps({k: json_value(v) for k, v in document.items()}, ensure_ascii=False, indent=2))
        return
    if output == "csv":
        emit(output, PARAMETER_COLUMNS, parameters)
        return
    lines = [
        ("id", shown["id"]),
        ("name", shown["name"]),
        ("kind", "%s (%s)" % (shown["kind"], shown["mtype"])),
        ("family", shown["family"] or "-"),
        ("class name", shown["cls_name"]),
        ("version", shown["version"] or "-"),
        ("class", shown["class"] or "cannot be loaded: %s" % shown["error"]),
        ("parents", " <- ".join("%s [%s]" % (p["name"], p["id"]) for p in shown["parents"]) or "-"),
        ("check", shown["check"]),
        ("passes", shown["passes"] or "-"),
    ]
    width = max(len(k) for k, _ in lines)
    for key, value in lines:
        click.echo("%s  %s" % (key.ljust(width), value))
    if parameters:

        click.echo("")
        click.echo(
            api.format_table(
                [c.header for c in PARAMETER_COLUMNS if c.key not in ("required", "doc_en")],
                [[p["name"], p["scope"], "(required)" if p["required"] else repr(p["default"]), _described(p)] for p in parameters],
            )
        )
    if with_code and shown.get("code"):
        click.echo("")
        click.echo(shown["code"].rstrip("\n"))
