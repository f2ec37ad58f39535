"""``.. tessaril-commands::``: a section per command of ``tessaril``, its help as
the command prints it, walked from the click group so that it cannot go stale."""
import click
from docutils import nodes
from docutils.parsers.rst import Directive

# The width the help is wrapped at, whatever terminal builds the docs.
WIDTH = 88


def _commands(command, ctx, path):
    """(path, context) of every command under ``command``, depth first, by name."""
    found = [(path, ctx)]
    if isinstance(command, click.Group):
        for name in sorted(command.commands):
            child = command.commands[name]
            if getattr(child, "hidden", False):
                continue
            found += _commands(child, click.Context(child, info_name=name, parent=ctx, max_content_width=WIDTH, terminal_width=WIDTH), path + [name])
    return found


class TessarilCommands(Directive):
    has_content = False

    def run(self):
        from Tessaril.cli import main

        root = click.Context(main, info_name="tessaril", max_content_width=WIDTH, terminal_width=WIDTH)
        sections = []
        for path, ctx in _commands(main, root, []):
            title = " ".join(["tessaril"] + path)
            section = nodes.section(ids=[nodes.make_id("command-" + title)], names=[nodes.fully_normalize_name(title)])
            section += nodes.title(text=title)
            help_text = ctx.command.get_help(ctx)
            section += nodes.literal_block(help_text, help_text)
            sections.append(section)
        return sections


def setup(app):
    app.add_directive("tessaril-commands", TessarilCommands)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
