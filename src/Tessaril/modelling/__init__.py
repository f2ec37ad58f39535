"""Making graphs and judging them: plans, training and its claims, lineage, evaluation."""
