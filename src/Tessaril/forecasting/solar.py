"""The sun's elevation above the horizon, for scoring PV farms over daylight.

The low-precision formulas of the Astronomical Almanac (good to about 0.01
degree between 1950 and 2050): the sun's ecliptic longitude from the mean
anomaly, its right ascension and declination, and the local hour angle from
Greenwich mean sidereal time. Refraction is ignored: the sun counts as up once
its centre is above the horizon.
"""
import numpy as np
import pandas as pd

__all__ = ["solar_elevation", "daylight"]


def solar_elevation(times, latitude, longitude):
    """Elevation in degrees of the sun's centre at ``times`` (aware, or naive
    in UTC) seen from ``latitude``/``longitude`` (degrees, north and east)."""
    index = pd.DatetimeIndex(times)
    if index.tz is not None:
        index = index.tz_convert("UTC").tz_localize(None)
    days = (index.to_julian_date().to_numpy(dtype=float)) - 2451545.0
    mean_longitude = np.mod(280.460 + 0.9856474 * days, 360.0)
    anomaly = np.radians(np.mod(357.528 + 0.9856003 * days, 360.0))
    ecliptic = np.radians(mean_longitude + 1.915 * np.sin(anomaly) + 0.020 * np.sin(2 * anomaly))
    obliquity = np.radians(23.439 - 0.0000004 * days)
    right_ascension = np.arctan2(np.cos(obliquity) * np.sin(ecliptic), np.cos(ecliptic))
    declination = np.arcsin(np.sin(obliquity) * np.sin(ecliptic))
    sidereal_hours = np.mod(18.697374558 + 24.06570982441908 * days, 24.0)
    hour_angle = np.radians(sidereal_hours * 15.0 + float(longitude)) - right_ascension
    lat = np.radians(float(latitude))
    sine = np.sin(lat) * np.sin(declination) + np.cos(lat) * np.cos(declination) * np.cos(hour_angle)
    return np.degrees(np.arcsin(np.clip(sine, -1.0, 1.0)))


def daylight(index, latitude, longitude, timezone, step=None):
    """Which steps of a farm's time ``index`` (naive local times of ``timezone``,
    or aware) have the sun above the horizon at their middle (a step's time is
    its start; ``step`` its length, default none)."""
    times = pd.DatetimeIndex(index)
    if times.tz is None:
        times = times.tz_localize(timezone, ambiguous=False, nonexistent="shift_forward")
    if step is not None:
        times = times + pd.Timedelta(step) / 2
    return solar_elevation(times, latitude, longitude) > 0.0
