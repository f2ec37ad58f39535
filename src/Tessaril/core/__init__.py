"""The graph machinery: node classes (``modcls``), shipped components (``modules``)
and the component catalogue (``module``)."""
