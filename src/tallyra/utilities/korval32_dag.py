"""KORVAL-32 with a complete computation DAG.

The 32-bit provenance word of a value serves as its tamper-proof fingerprint, while the DAG
registry logs every source column and every operation, so that the full lineage of any result
value can be reconstructed, including how taint and depth propagated along it.
"""

from ._dag_frame import (DAGTrackedDataFrame, DAGTrackedSeries, combine_provenances, dag_audit,
                         derivation_of, get_dag_for_series, wrap_dataframe_dag)
from ._dag_log import NO_NODE, DAGTracker
from ._dag_persist import _row_json  # noqa: F401 - the form in which a source row is hashed
from ._dag_records import (ComputationDAG, DAGEdge, DAGNode, NodeNote, NodeType, RowDerivation,
                           ScalarStep, StepNotes)
from ._explain import RowExplanation, explain_derivation, explain_value
from ._rows import ProvenanceLostWarning  # noqa: F401 - re-exported, as korval32 does

__all__ = ["NodeType", "DAGNode", "DAGEdge", "ComputationDAG", "DAGTracker", "DAGTrackedSeries",
           "DAGTrackedDataFrame", "wrap_dataframe_dag", "combine_provenances",
           "get_dag_for_series", "dag_audit", "NO_NODE", "derivation_of", "RowDerivation",
           "NodeNote", "ScalarStep", "StepNotes", "explain_value", "explain_derivation",
           "RowExplanation"]
