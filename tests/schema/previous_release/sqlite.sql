CREATE TABLE algo_mod_types (
	id INTEGER NOT NULL, 
	mod_name VARCHAR(255) NOT NULL, 
	PRIMARY KEY (id)
);
CREATE TABLE farm_series (
	farm_id VARCHAR(64) NOT NULL, 
	format VARCHAR(32) NOT NULL, 
	data BLOB NOT NULL, 
	PRIMARY KEY (farm_id)
);
CREATE TABLE farms (
	farm_id VARCHAR(64) NOT NULL, 
	name VARCHAR(255) NOT NULL, 
	capacity FLOAT NOT NULL, 
	timezone VARCHAR(64) NOT NULL, 
	freq VARCHAR(32) NOT NULL, 
	start VARCHAR(32) NOT NULL, 
	"end" VARCHAR(32) NOT NULL, 
	rows INTEGER NOT NULL, 
	columns TEXT NOT NULL, 
	userid VARCHAR(64) NOT NULL, 
	biz_type_code VARCHAR(32) NOT NULL, 
	source VARCHAR(1024), 
	digest VARCHAR(64) NOT NULL, 
	gaps INTEGER NOT NULL, 
	created VARCHAR(32), 
	PRIMARY KEY (farm_id)
);
CREATE TABLE forecasts (
	farm_id VARCHAR(64) NOT NULL, 
	graph_id INTEGER NOT NULL, 
	dtime DATETIME NOT NULL, 
	day DATE NOT NULL, 
	value FLOAT, 
	issued_at DATETIME NOT NULL, 
	PRIMARY KEY (farm_id, graph_id, dtime)
);
CREATE INDEX ix_forecasts_farm_day ON forecasts (farm_id, day);
CREATE TABLE graph_store (
	graph_id VARCHAR(64) NOT NULL, 
	data BLOB NOT NULL, 
	size INTEGER NOT NULL, 
	sha256 VARCHAR(64) NOT NULL, 
	saved_at VARCHAR(32) NOT NULL, 
	PRIMARY KEY (graph_id)
);
CREATE TABLE graphs (
	id INTEGER NOT NULL, 
	name VARCHAR(255) NOT NULL, 
	userid VARCHAR(64), 
	biz_id VARCHAR(64), 
	biz_type_code VARCHAR(32), 
	status VARCHAR(32), 
	available INTEGER NOT NULL, 
	category VARCHAR(32), 
	score FLOAT, 
	e_status VARCHAR(32), 
	evaluate_time VARCHAR(32), 
	PRIMARY KEY (id)
);
CREATE INDEX ix_graphs_lookup ON graphs (userid, biz_id, biz_type_code, status, available, category);
CREATE UNIQUE INDEX uq_graphs_farm_category_name ON graphs (userid, biz_id, biz_type_code, category, name) WHERE available = 1;
CREATE UNIQUE INDEX uq_graphs_one_online_graph_per_farm ON graphs (userid, biz_id, biz_type_code) WHERE category = 'online' AND available = 1;
CREATE TABLE modules (
	id INTEGER NOT NULL, 
	name VARCHAR(255) NOT NULL, 
	cls_name VARCHAR(255) NOT NULL, 
	mtype VARCHAR(32) NOT NULL, 
	level INTEGER NOT NULL, 
	available INTEGER NOT NULL, 
	parent_id INTEGER NOT NULL, 
	parent_cls_name VARCHAR(255) NOT NULL, 
	code TEXT, 
	version VARCHAR(64), 
	algo_type_id INTEGER, 
	PRIMARY KEY (id)
);
CREATE INDEX ix_modules_cls_name ON modules (cls_name);
CREATE INDEX ix_modules_level_available ON modules (level, available);
CREATE TABLE online_graph_modules (
	graph_id INTEGER NOT NULL, 
	mod_id INTEGER NOT NULL, 
	name VARCHAR(255) NOT NULL, 
	cls_name VARCHAR(255) NOT NULL, 
	mtype VARCHAR(32) NOT NULL, 
	level INTEGER NOT NULL, 
	available INTEGER NOT NULL, 
	parent_id INTEGER NOT NULL, 
	parent_cls_name VARCHAR(255) NOT NULL, 
	code TEXT, 
	version VARCHAR(64), 
	algo_type_id INTEGER, 
	PRIMARY KEY (graph_id, mod_id)
);
CREATE TABLE online_promotions (
	graph_id INTEGER NOT NULL, 
	farm_id VARCHAR(64) NOT NULL, 
	source_graph_id INTEGER NOT NULL, 
	promoted_at DATETIME NOT NULL, 
	PRIMARY KEY (graph_id)
);
CREATE INDEX ix_online_promotions_farm ON online_promotions (farm_id);
INSERT INTO algo_mod_types ("id", "mod_name") VALUES (1, 'regression');
INSERT INTO farm_series ("farm_id", "format", "data") VALUES ('farm-a', 'csv.gz', X'1f8b080000275cff');
INSERT INTO farms ("farm_id", "name", "capacity", "timezone", "freq", "start", "end", "rows", "columns", "userid", "biz_type_code", "source", "digest", "gaps", "created") VALUES ('farm-a', 'Farm A', 4.5, 'Europe/Berlin', '1h', '2026-05-01 00:00:00', '2026-05-31 23:00:00', 744, '["power", "ghi"]', 'u1', 'pv', '/data/farm-a.csv', 'abababababababababababababababababababababababababababababababab', 2, '2026-06-01 00:00:00');
INSERT INTO forecasts ("farm_id", "graph_id", "dtime", "day", "value", "issued_at") VALUES ('farm-a', 2, '2026-06-01 00:00:00.000000', '2026-06-01', NULL, '2026-05-31 12:00:00.000000');
INSERT INTO forecasts ("farm_id", "graph_id", "dtime", "day", "value", "issued_at") VALUES ('farm-a', 2, '2026-06-01 01:00:00.000000', '2026-06-01', 0.25, '2026-05-31 12:00:00.000000');
INSERT INTO forecasts ("farm_id", "graph_id", "dtime", "day", "value", "issued_at") VALUES ('farm-a', 2, '2026-06-01 02:00:00.000000', '2026-06-01', 0.5, '2026-05-31 12:00:00.000000');
INSERT INTO graph_store ("graph_id", "data", "size", "sha256", "saved_at") VALUES ('1', X'800495007069636b6c656400', 12, 'cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd', '2026-06-01 00:00:00.000000');
INSERT INTO graphs ("id", "name", "userid", "biz_id", "biz_type_code", "status", "available", "category", "score", "e_status", "evaluate_time") VALUES (1, 'ridge', 'u1', 'farm-a', 'pv', 'success', 1, 'train', 0.8125, 'success', '2026-06-02 10:00:00');
INSERT INTO graphs ("id", "name", "userid", "biz_id", "biz_type_code", "status", "available", "category", "score", "e_status", "evaluate_time") VALUES (2, 'ridge', 'u1', 'farm-a', 'pv', 'success', 1, 'online', NULL, NULL, NULL);
INSERT INTO modules ("id", "name", "cls_name", "mtype", "level", "available", "parent_id", "parent_cls_name", "code", "version", "algo_type_id") VALUES (1, 'Ridge', 'Ridge', 'algorithm', 2, 1, 0, '', NULL, '1', 1);
INSERT INTO modules ("id", "name", "cls_name", "mtype", "level", "available", "parent_id", "parent_cls_name", "code", "version", "algo_type_id") VALUES (1001, 'Mine', 'Mine', 'custom', 2, 1, 5, 'Transformer', 'class Mine:
    ''it''''s mine''
', '3', NULL);
INSERT INTO online_graph_modules ("graph_id", "mod_id", "name", "cls_name", "mtype", "level", "available", "parent_id", "parent_cls_name", "code", "version", "algo_type_id") VALUES (2, 1, 'Ridge', 'Ridge', 'algorithm', 2, 1, 0, '', NULL, '1', 1);
INSERT INTO online_promotions ("graph_id", "farm_id", "source_graph_id", "promoted_at") VALUES (2, 'farm-a', 1, '2026-06-01 00:00:00.000000');
