"""kstx-plot: plots and fitted numbers from the files kstx writes."""
