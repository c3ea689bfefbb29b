"""The inspector behind `kiv-inspect`: a summary of a recording (finished or
cut short), a figure of its latencies, guard outcomes and frames, and its
JPEG frames as files."""
