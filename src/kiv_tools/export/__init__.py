"""The exporters behind `kiv-export`: `foxglove` (an MCAP file for general
robotics viewers) and `parquet` (tables for data tools)."""
