"""Figures of a bench that ran in rounds, for its table.

The bench writes one line per figure, "ROW<TAB>ROUND<TAB>COLUMN<TAB>TEXT";
a cell of the table is the median over its rounds, and a comparison of two
cells is made round by round (both sides of a round ran under the same
load of the machine) and given as its median with its range.
"""
import collections
import statistics

NAN = float("nan")


def read(path):
    """cells[(row, column)] = {round: text}, and the rows in first-seen order."""
    cells = collections.defaultdict(dict)
    rows = []
    for line in open(path):
        row, rnd, col, text = line.rstrip("\n").split("\t")
        if row not in rows:
            rows.append(row)
        cells[row, col][rnd] = text
    return cells, rows


def num(text, part=0):
    """The figure in text (the part-th of "a/b"), NaN when it has none."""
    try:
        return float(text.split("/")[part])
    except (ValueError, IndexError):
        return NAN


def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else NAN


def cell(rounds, part=0):
    """The median of a cell's rounds."""
    return median(num(t, part) for t in rounds.values())


def ratios(a, b):
    """b / a for each round both cells have."""
    return [num(b[r]) / num(a[r]) if num(a[r]) else NAN for r in a if r in b]


def differences(a, b):
    """b - a for each round both cells have."""
    return [num(b[r]) - num(a[r]) for r in a if r in b]


def spread(values, fmt="%.2f"):
    """The median, and with more than one round their range."""
    values = [v for v in values if v == v]
    if not values:
        return "nan"
    m = fmt % statistics.median(values)
    return m if len(values) == 1 else ("%s (" + fmt + " to " + fmt + ")") % (m, min(values), max(values))
