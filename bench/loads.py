"""What the load scripts beside this file share: the open-file limit they need, and
how they print statuses and latencies."""

import resource


def raise_open_file_limit():
    """Raises the soft limit of open files to the hard limit, for thousands of connections."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def statuses_text(statuses):
    """A collections.Counter of statuses as "200:N,503:N", or "-" when empty."""
    return ",".join(f"{s}:{n}" for s, n in sorted(statuses.items())) or "-"


def percentile_ms(seconds, fraction):
    """The `fraction` percentile of latencies in seconds, in milliseconds."""
    ordered = sorted(seconds)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] * 1000 if ordered else float("nan")
