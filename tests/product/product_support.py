"""What the product tests share: a small plan and the periods they train and evaluate on."""
# Three of the demo's graphs on one month: a shipped, an import-path and a stored-code estimator.
PLAN = """\
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Day-ahead persistence", column = "power_lag48"},
]

[[graph]]
name = "ridge"

  [[graph.step]]
  component = "Calendar features"

  [[graph.step]]
  component = "Standard scaler"
  with_labels = false

  [[graph.step]]
  component = "sklearn.linear_model.Ridge"
  alpha = 1.0

  [[graph.step]]
  component = "ClipPower"
  lower = 0.0
  upper = 4.0

[[graph]]
name = "irradiance-by-hour"
step = [{component = 126}]
"""
FARM = "pv-denver"
TRAIN = ("2019-05-01", "2019-05-31")
EVALUATE = ("2019-06-01", "2019-06-07")




def graph_rows():
    from Tessaril.db.models import GraphsTB

    return GraphsTB.find()
