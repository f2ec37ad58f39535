"""A graph: a chain of nodes that loads a farm's data, reshapes it and forecasts."""
from Tessaril.graph.frames import DEFAULT_LABELS, in_period, period_bounds
from Tessaril.graph.runner import node_class, run_node
from Tessaril.utils.lazy import lazy_module

pd = lazy_module("pandas")  # a graph's listing loads no frames

__all__ = ["Graph"]


class Graph(object):
    """A graph of nodes run in order.

    ``info`` is the graph's record in the graph table (it carries ``id``,
    ``name``, the farm and the scores) and is shared with every node as its
    ``graph_info``. A node whose node class is DataSource loads the data; the
    nodes after it are fitted and predict in turn, each on the frame the one
    before it returned. ``label_columns`` are what the graph forecasts;
    ``history_hours`` is how much data before a forecast period the nodes need
    (lagged features).
    """

    def __init__(self, info, nodes=(), label_columns=DEFAULT_LABELS, history_hours=72):
        self.info = dict(info)
        self.label_columns = list(label_columns)
        self.history_hours = history_hours
        self.nodes = []
        for node in nodes:
            self.add(node)

    @property
    def id(self):
        return self.info.get("id")

    @id.setter
    def id(self, value):
        self.info["id"] = value

    @property
    def name(self):
        return self.info.get("name")

    def __repr__(self):
        return "Graph(id=%r, name=%r, nodes=[%s])" % (self.id, self.name, ", ".join(str(n) for n in self.nodes))

    def add(self, node):
        """Append ``node`` to the graph and return it."""
        node.graph_info = self.info
        self.nodes.append(node)
        return node

    def parts(self):
        from Tessaril.core.modcls.datasource import DataSource

        sources = [n for n in self.nodes if issubclass(node_class(n.module), DataSource)]
        steps = [n for n in self.nodes if n not in sources]
        if len(sources) > 1:
            raise ValueError("graph %s has %d data-source nodes; one is the most it can use" % (self.id, len(sources)))
        return (sources[0] if sources else None), steps

    def options(self):
        return {"label_columns": list(self.label_columns)}

    def _source(self):
        source, _ = self.parts()
        if source is None:
            raise ValueError("graph %s has no data-source node: pass the data" % (self.id,))
        return source

    def training_data(self):
        """The frame the data-source node loads for the period of its own parameters."""
        return run_node(self._source(), "run", params=self.options())[1]

    def load(self, start_dt=None, end_dt=None):
        """The frame the data-source node loads for a period (None: open end)."""
        return run_node(self._source(), "run", start_dt, end_dt, params=self.options())[1]

    def _run_steps(self, method, frame):
        _, steps = self.parts()
        for node in steps:
            frame = run_node(node, method, frame, params=self.options())[1]
        return frame

    def fit(self, data=None, forecast=True):
        """Train every node on ``data`` (default: what the data-source node
        loads for its own period); returns the in-sample forecast, or with
        ``forecast`` false None, sparing the nodes at the end whose outputs
        nothing reads (a model's forecast of its own training rows) their work."""
        frame = self.training_data() if data is None else data
        _, steps = self.parts()
        wanted = _outputs_wanted(steps, forecast)
        for node, want in zip(steps, wanted):
            cls = node_class(node.module)
            if want or not cls.FIT_OUTPUT_OPTIONAL:
                frame = run_node(node, "fit", frame, params=self.options())[1]
            else:
                run_node(node, "fit", frame, forecast=False, params=self.options())
                frame = None
        # A node that reads further back than the graph's history (a long context) widens it.
        needs = [getattr(getattr(node, "algorithm", None), "history_hours_", None) for node in steps]
        needs = [float(hours) for hours in needs if isinstance(hours, (int, float)) and hours > 0]
        if needs and max(needs) > self.history_hours:
            self.history_hours = max(needs)
        return frame if forecast else None

    def predict(self, data=None, start_dt=None, end_dt=None):
        """The forecast, one column per label: from ``data``, or from what the
        data-source node loads for the period (plus the history the nodes need),
        cut to the period."""
        if data is not None:
            return self._run_steps("predict", data)
        data, start, stop = self._load_with_history(start_dt, end_dt)
        return in_period(self._run_steps("predict", data), start, stop)

    def backtest(self, start_dt, end_dt):
        """Measured against forecast over a period: a frame indexed by "dtime"
        with each label column and beside it "<label>_forecast"."""
        data, start, stop = self._load_with_history(start_dt, end_dt)
        forecast = self._run_steps("predict", data)
        measured = in_period(data, start, stop)
        columns = {}
        for label in self.label_columns:
            columns[label] = measured[label] if label in measured.columns else pd.Series(float("nan"), index=measured.index)
            columns[label + "_forecast"] = forecast[label].reindex(measured.index)
        frame = pd.DataFrame(columns, index=measured.index)
        frame.index.name = "dtime"
        return frame

    def _load_with_history(self, start_dt, end_dt):
        start, stop = period_bounds(start_dt, end_dt)
        first = None if start is None else start - pd.Timedelta(hours=self.history_hours)
        return self.load(first, end_dt), start, stop


def _outputs_wanted(steps, forecast):
    """For each step, whether its fit's output is read: by the caller (the last
    step's, when ``forecast``) or by the next step's fit."""
    wanted = [False] * len(steps)
    want = forecast
    for position in range(len(steps) - 1, -1, -1):
        wanted[position] = want
        node = steps[position]
        want = want or node_class(node.module).fit_reads_input(node)
    return wanted
