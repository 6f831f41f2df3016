CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, stars INTEGER);
INSERT INTO notes VALUES (1, 'encrypted pages', 5), (2, 'snapshot readers', 4),
  (3, 'vector search', 5);
.tables
.schema notes
SELECT title, stars FROM notes WHERE stars = 5 ORDER BY id;
SELECT count(*) AS notes, avg(stars) AS mean_stars FROM notes;
