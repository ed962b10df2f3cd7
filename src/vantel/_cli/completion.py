"""``vantel completion bash``: a bash completion script written from the
parser itself, so that it offers exactly the commands, options and choices
the parser takes. Static text: completing runs no Python."""

import argparse
import shlex

FILE_OPTIONS = ("--out", "--plot")  # values that are paths to write

TEMPLATE = """\
# bash completion for vantel: source <(vantel completion bash)
_vantel() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${{COMP_WORDS[i]}} != -* ]]; then
            command=${{COMP_WORDS[i]}}
            break
        fi
    done
    COMPREPLY=()
    case $command in
        "") COMPREPLY=($(compgen -W {top} -- "$cur")) ;;
{commands}
    esac
}}
complete -o filenames -F _vantel vantel
"""

COMMAND = """\
        {name})
            case $prev in
{values}
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W {options} -- "$cur"))
            else
                COMPREPLY=($(compgen {positional} -- "$cur"))
            fi ;;"""


def _subcommands(parser):
    action = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return action.choices


def _value_cases(subparser):
    """Cases of the options that take a value: their choices, files, or
    (numbers, names) nothing to offer."""
    cases, nothing = [], []
    for action in subparser._actions:
        if not action.option_strings or action.nargs == 0:
            continue
        pattern = "|".join(action.option_strings)
        if action.choices is not None:
            cases.append((pattern, f"COMPREPLY=($(compgen -W {shlex.quote(' '.join(action.choices))} -- \"$cur\")); "))
        elif any(option in FILE_OPTIONS for option in action.option_strings):
            cases.append((pattern, 'COMPREPLY=($(compgen -f -- "$cur")); '))
        else:
            nothing.append(pattern)
    if nothing:
        cases.append(("|".join(nothing), ""))
    return "\n".join(f"                {pattern}) {reply}return ;;" for pattern, reply in cases)


def bash_script(parser):
    subcommands = _subcommands(parser)
    top = [name for name in subcommands] + ["--help", "--version"]
    commands = []
    for name, subparser in subcommands.items():
        options = [option for action in subparser._actions for option in action.option_strings]
        positional = [action for action in subparser._actions if not action.option_strings]
        choices = [choice for action in positional if action.choices for choice in action.choices]
        commands.append(COMMAND.format(
            name=name, values=_value_cases(subparser) or "                *) ;;",
            options=shlex.quote(" ".join(options)),
            positional=f"-W {shlex.quote(' '.join(choices))}" if choices else "-f"))
    return TEMPLATE.format(top=shlex.quote(" ".join(top)), commands="\n".join(commands))
