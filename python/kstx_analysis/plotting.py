"""Figures drawn off screen and written as PNG."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)


def new_figure(width, height):
    return plt.figure(figsize=(width, height), layout="constrained")


def save(figure, path):
    figure.savefig(path, dpi=80)
    plt.close(figure)
