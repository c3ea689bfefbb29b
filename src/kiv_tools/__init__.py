"""Tools for kiv_rs recordings, in pure Python: a streaming reader that also
reads files cut short (`kiv_tools.recording`) and the exporter `kiv-export`
(`kiv_tools.export`), which turns recordings into files that general tools
open: an MCAP file for Foxglove and Rerun, Parquet tables for pandas,
DuckDB and Spark. Their dependencies come with the extras `read` and
`export` of the kiv_rs distribution."""
