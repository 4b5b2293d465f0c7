"""The one error a reader or an analysis raises for a file it cannot use."""


class AnalysisError(Exception):
    """A file that is not what it should be: reported on one line, exit status 1."""
