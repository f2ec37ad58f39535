"""Write the SQL scripts of a workspace database as this release makes it, with
a few rows in every table: the fixture that later releases must upgrade.

Run once, on the release the scripts stand for, and commit the output:
    PYTHONPATH=src python tests/schema/previous_release/make_fixture.py

The scripts hold no alembic_version table: that release had no revisions.
"""
import datetime
import os

from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.schema import CreateIndex, CreateTable

from Tessaril.db import models

HERE = os.path.dirname(os.path.abspath(__file__))

_T0 = datetime.datetime(2026, 6, 1, 0, 0)

ROWS = {
    "algo_mod_types": [{"id": 1, "mod_name": "regression"}],
    "modules": [
        {"id": 1, "name": "Ridge", "cls_name": "Ridge", "mtype": "algorithm", "level": 2, "available": 1,
         "parent_id": 0, "parent_cls_name": "", "code": None, "version": "1", "algo_type_id": 1},
        {"id": 1001, "name": "Mine", "cls_name": "Mine", "mtype": "custom", "level": 2, "available": 1,
         "parent_id": 5, "parent_cls_name": "Transformer", "code": "class Mine:\n    'it''s mine'\n", "version": "3",
         "algo_type_id": None},
    ],
    "graphs": [
        {"id": 1, "name": "ridge", "userid": "u1", "biz_id": "farm-a", "biz_type_code": "pv", "status": "success",
         "available": 1, "category": "train", "score": 0.8125, "e_status": "success", "evaluate_time": "2026-06-02 10:00:00"},
        {"id": 2, "name": "ridge", "userid": "u1", "biz_id": "farm-a", "biz_type_code": "pv", "status": "success",
         "available": 1, "category": "online", "score": None, "e_status": None, "evaluate_time": None},
    ],
    "online_graph_modules": [
        {"graph_id": 2, "mod_id": 1, "name": "Ridge", "cls_name": "Ridge", "mtype": "algorithm", "level": 2,
         "available": 1, "parent_id": 0, "parent_cls_name": "", "code": None, "version": "1", "algo_type_id": 1},
    ],
    "online_promotions": [{"graph_id": 2, "farm_id": "farm-a", "source_graph_id": 1, "promoted_at": _T0}],
    "farms": [
        {"farm_id": "farm-a", "name": "Farm A", "capacity": 4.5, "timezone": "Europe/Berlin", "freq": "1h",
         "start": "2026-05-01 00:00:00", "end": "2026-05-31 23:00:00", "rows": 744, "columns": '["power", "ghi"]',
         "userid": "u1", "biz_type_code": "pv", "source": "/data/farm-a.csv", "digest": "ab" * 32, "gaps": 2,
         "created": "2026-06-01 00:00:00"},
    ],
    "farm_series": [{"farm_id": "farm-a", "format": "csv.gz", "data": b"\x1f\x8b\x08\x00\x00'\\\xff"}],
    "graph_store": [{"graph_id": "1", "data": b"\x80\x04\x95\x00pickled\x00", "size": 12, "sha256": "cd" * 32,
                     "saved_at": "2026-06-01 00:00:00.000000"}],
    "forecasts": [
        {"farm_id": "farm-a", "graph_id": 2, "dtime": _T0 + datetime.timedelta(hours=h), "day": _T0.date(),
         "value": None if h == 0 else h * 0.25, "issued_at": _T0 - datetime.timedelta(hours=12)}
        for h in range(3)
    ],
}

# Serial ids taken by the rows: PostgreSQL's sequences go on after them.
SERIALS = ("algo_mod_types", "modules", "graphs")


def literal(value, dialect):
    if value is None:
        return "NULL"
    if isinstance(value, bytes):
        return ("X'%s'" if dialect == "sqlite" else "'\\x%s'::bytea") % value.hex()
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, datetime.datetime):
        value = value.strftime("%Y-%m-%d %H:%M:%S.%f" if dialect == "sqlite" else "%Y-%m-%d %H:%M:%S")
    return "'%s'" % str(value).replace("'", "''")


def script(dialect):
    compiler = {"sqlite": sqlite.dialect(), "postgresql": postgresql.dialect()}[dialect]
    out = []
    for table in models.metadata.sorted_tables:
        out.append(str(CreateTable(table).compile(dialect=compiler)).strip() + ";")
        for index in sorted(table.indexes, key=lambda ix: ix.name):
            out.append(str(CreateIndex(index).compile(dialect=compiler)).strip() + ";")
    for table in models.metadata.sorted_tables:
        for row in ROWS[table.name]:
            names = [c.name for c in table.columns]
            out.append(
                "INSERT INTO %s (%s) VALUES (%s);"
                % (table.name, ", ".join('"%s"' % n for n in names), ", ".join(literal(row[n], dialect) for n in names))
            )
    if dialect == "postgresql":
        for name in SERIALS:
            out.append("SELECT setval(pg_get_serial_sequence('%s', 'id'), (SELECT MAX(id) FROM %s));" % (name, name))
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    for dialect in ("sqlite", "postgresql"):
        with open(os.path.join(HERE, "%s.sql" % dialect), "w", encoding="utf-8") as handle:
            handle.write(script(dialect))
