-- Run by run.sh after it stopped quirnd and started it again over the same data directory:
-- the records and their full-text index are still there, and the index still follows writes.
\echo '== Logged in again after the restart'
\echo '== Full-text search for 北京, as before the restart'
SELECT title, pubdate FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH '北京')
 ORDER BY pubdate;

\echo '== One more article, found at once'
\add news '北京冬季首场降雪' 2024-12-01 '北京迎来今冬首场降雪，市区道路通行正常。'
SELECT title, pubdate FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH '北京 AND 降雪')
 ORDER BY pubdate;
SELECT count(*) AS articles FROM news;
\q
