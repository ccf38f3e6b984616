"""One router per concern: runs, the DAG log, results, uploads, the dashboard's records,
and the dashboard's pages."""
