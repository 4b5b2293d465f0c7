"""Figures drawn off screen and written as PNG. matplotlib is loaded on the first figure: a file
refused before then costs none of its start-up."""


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def new_figure(width, height):
    return _pyplot().figure(figsize=(width, height), layout="constrained")


def save(figure, path):
    figure.savefig(path, dpi=80)
    _pyplot().close(figure)
