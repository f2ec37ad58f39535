"""The forecasting rules: pure functions of series and times, with no database.

The figures of a forecast (``metrics``) and the sun's position (``solar``).
"""
