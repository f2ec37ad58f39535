"""A stored-code estimator whose fit sleeps (as long as the environment
variable FIT_SLEEP_VARIABLE says), so a test can kill its process mid-fit, and
the reading of the claims tests check."""
import textwrap

FIT_SLEEP_VARIABLE = "TESSARIL_TEST_FIT_SLEEP"

SLOW_MEAN = textwrap.dedent(
    '''
    import os
    import time

    import numpy as np


    class SlowMean(object):
        """Forecasts the mean of the training labels, after a nap."""

        def fit(self, X, y):
            time.sleep(float(os.environ.get("%s") or 0))
            self.mean = float(np.nanmean(np.asarray(y, dtype=float)))
            return self

        def predict(self, X):
            return np.full(len(X), self.mean)
    '''
    % FIT_SLEEP_VARIABLE
)


def slow_plan(names):
    """A plan of one graph per name, each the calendar features and SlowMean."""
    return "".join(
        '[[graph]]\nname = "%s"\nstep = [{component = "Calendar features"}, {component = "SlowMean"}]\n\n' % name for name in names
    )


def claims_left():
    from Tessaril.db.claim_tables import ClaimsTB

    return ClaimsTB.find()
