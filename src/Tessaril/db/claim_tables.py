"""The table of claims: which process is working on a graph right now.

A claim is written in the transaction that marks its graph "running" (a
training, or a promotion's online graph not yet in service) and removed in
the transaction that ends the work, so a graph that is running without a
claim, or whose claim's process is gone, was left behind by a process that
died and may be taken over.
"""
from sqlalchemy import Column, Float, Integer, String, Table

from Tessaril.db import models

__all__ = ["claims", "ClaimsTB"]

claims = Table(
    "claims",
    models.metadata,
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    # Names one claim: a takeover replaces it, so the old owner's last writes match nothing.
    Column("token", String(36), nullable=False),
    Column("host", String(255), nullable=False),
    Column("pid", Integer, nullable=False),
    # The process's start (seconds since 1970) tells a new process that reuses the pid from the owner.
    Column("process_start", Float, nullable=False),
    Column("claimed_at", String(32), nullable=False),  # UTC
    Column("heartbeat_at", String(32), nullable=False),  # UTC, renewed while the work runs
)

ClaimsTB = models.TableModel(claims)
