"""The command's parser as the command reference reads it: vantel's own
``build_parser()``, so that the page cannot drift from ``vantel --help``, with
the bars of its texts (``|Pxy|``, ``--out FILE.csv|.npz``) escaped, since
sphinx-argparse reads descriptions and help as reStructuredText, where a bar
opens a substitution."""

from vantel._cli.arguments import build_parser


def _escaped(text):
    return text.replace("|", r"\|") if isinstance(text, str) else text


def _escape(parser):
    parser.description = _escaped(parser.description)
    parser.epilog = _escaped(parser.epilog)
    for action in parser._actions:
        action.help = _escaped(action.help)
        for sub in getattr(action, "choices", None) or ():
            if hasattr(action.choices, "get") and hasattr(action.choices.get(sub), "_actions"):
                _escape(action.choices[sub])
        for choice in getattr(action, "_choices_actions", ()):
            choice.help = _escaped(choice.help)


def parser():
    built = build_parser()
    _escape(built)
    return built
