"""The request and answer bodies of the service, declared once: FastAPI validates every request
against them (a 422 answer names the field) and describes them in the OpenAPI document."""

from __future__ import annotations

from typing import Annotated, Any, Dict, List, Optional

from pydantic import BaseModel, ConfigDict, Field, with_config
from typing_extensions import NotRequired, TypedDict

# Integers that every JSON reader keeps exactly (a double's 53 bits), and a store's INTEGER
# column holds: words are 32 bits, ids and row positions far below this.
MAX_INT = 2 ** 53 - 1
Int64 = Annotated[int, Field(ge=-MAX_INT, le=MAX_INT)]
Id = Annotated[int, Field(ge=0, le=MAX_INT)]
Name = Annotated[str, Field(max_length=1024)]
Status = Annotated[str, Field(min_length=1, max_length=64)]


class Body(BaseModel):
    # JSON has no NaN or infinity; Python's parser accepts them, the store could not keep them.
    model_config = ConfigDict(allow_inf_nan=False, extra="ignore", protected_namespaces=())


class Writer(Body):
    pid: Optional[Int64] = None
    host: Optional[Name] = None
    process: Optional[Name] = None


class PipelineIn(Body):
    pipeline_name: Name
    config: Optional[Dict[str, Any]] = None
    git_commit: Optional[Name] = None
    # The tenant a client names is not trusted: a run belongs to its key's tenant.
    tenant_id: Optional[Name] = None
    writer: Optional[Writer] = None


class PipelineCreated(BaseModel):
    pipeline_id: int


class StatusIn(Body):
    status: Status


class SourceIn(Body):
    pair_id: Int64
    table_name: Name
    column_name: Name
    is_protected: bool = False
    pipeline_id: Optional[Id] = None  # absent: the tenant's newest open run


class NodeIn(Body):
    fingerprint: Int64
    node_type: Name
    operation: Name
    table_name: Optional[Name] = None
    column_name: Optional[Name] = None
    pair_id: Optional[Int64] = None
    is_protected: bool = False
    entity_hash: Optional[Int64] = None
    chain_hash: Optional[Int64] = None
    metadata: Optional[Dict[str, Any]] = None
    pipeline_id: Optional[Id] = None


class EdgeIn(Body):
    parent_fingerprint: Int64
    child_fingerprint: Int64
    input_position: Int64 = 0
    pipeline_id: Optional[Id] = None


class ResolvedEdgeIn(Body):
    parent_node_id: Id
    child_node_id: Id
    input_position: Int64


# The records of bulk bodies (a run's rows: many thousands a request) are typed dicts, which
# validate from JSON text three times faster than models; a field with a default may be absent.
_BULK = ConfigDict(allow_inf_nan=False, extra="ignore")


@with_config(_BULK)
class RowValueIn(TypedDict):
    pipeline_id: NotRequired[Optional[Id]]
    row_index: Int64
    fingerprint: Int64
    node_operation: Name
    value: NotRequired[Optional[float]]
    column_name: NotRequired[Optional[Name]]
    tenant_id: NotRequired[Optional[Name]]
    text_value: NotRequired[Optional[str]]


@with_config(_BULK)
class ResultIn(TypedDict):
    row_key: Name
    output_name: Name
    fingerprint: Int64
    output_value: NotRequired[Optional[float]]
    input_hash: NotRequired[Optional[Name]]
    # Given by the DAG route: the node that produced the result and the scalar steps after it,
    # each [op, constant, reflected].
    node_id: NotRequired[Optional[Id]]
    scalars: NotRequired[Optional[List[Annotated[List[Any], Field(min_length=3, max_length=3)]]]]


@with_config(_BULK)
class ResultsIn(TypedDict):
    pipeline_id: Id
    results: List[ResultIn]


class LogStepsIn(Body):
    # Each step as the client writes it (blobs in base64); checked whole when it is decoded.
    steps: List[Dict[str, Any]]


class DashboardPipeline(Body):
    model_config = ConfigDict(allow_inf_nan=False, extra="allow", protected_namespaces=())
    pipeline_name: Name
    status: Status
    node_count: Int64 = 0
    edge_count: Int64 = 0
    provenance_pipeline_id: Optional[Id] = None


class DashboardModel(Body):
    model_config = ConfigDict(allow_inf_nan=False, extra="allow", protected_namespaces=())
    model_id: Name
    name: Name
    version: Optional[Name] = None
    status: Optional[Name] = None
    domain: Optional[Name] = None


class DashboardFairness(Body):
    model_config = ConfigDict(allow_inf_nan=False, extra="allow", protected_namespaces=())
    model_id: Name
    has_disparate_impact: bool
    protected_attributes: List[Name] = []
    details: Dict[str, Any] = {}


class DashboardSyncIn(Body):
    model_config = ConfigDict(allow_inf_nan=False, extra="allow", protected_namespaces=())
    pipeline: DashboardPipeline
    model: DashboardModel
    fairness: DashboardFairness


class UploadIn(Body):
    model_config = ConfigDict(allow_inf_nan=False, extra="allow", protected_namespaces=())
    model_name: Name
    model_version: Name
    model_id: Name = ""
    model_hash: Optional[Name] = None
    tenant_id: Optional[Name] = None
    inputs: Dict[str, Any] = {}
    outputs: Any = None
    protected_attributes: Any = None
    protected_columns: List[Name] = []
    source_mapping: Dict[str, Any] = {}
    source_snapshots: Any = None
    source_metadata: Any = None


class UploadCreated(BaseModel):
    upload_id: int
    model_name: str
    model_version: str
    status: str = "received"


class Stored(BaseModel):
    stored: int


class Health(BaseModel):
    status: str
    tenant: str
