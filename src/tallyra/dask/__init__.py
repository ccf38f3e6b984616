"""Cell-level provenance on Dask: tracked Dask DataFrames whose columns carry their words
partition by partition, and whose compute() gives the tracked pandas frame with exactly the
words that the same steps give in one process. Optional: pip install "tallyra[dask]"."""

from ._audits import audit, audit_series_diversity, column_risk_report, provenance_entropy
from ._collection import TrackedDaskFrame, TrackedDaskSeries, concat, wrap_dataframe
from ._groupby import TrackedDaskGroupBy

__all__ = ["TrackedDaskFrame", "TrackedDaskGroupBy", "TrackedDaskSeries", "audit",
           "audit_series_diversity", "column_risk_report", "concat", "provenance_entropy",
           "wrap_dataframe"]
