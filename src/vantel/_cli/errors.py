"""The one exception that ends the command with status 2."""


class UsageError(Exception):
    """Bad usage or input: the message is one line that says what is wrong and
    what to do, shown without a traceback; the command exits with status 2."""
