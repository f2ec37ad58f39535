"""Graphs at work: deployment and forecasts, monitoring, scheduled refits, fleets of farms."""
