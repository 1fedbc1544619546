-- The news demo: a table of articles in Chinese and English, full-text searches, a date
-- filter, a BLOB read, an update and a delete. run.sh runs it against a fresh quirnd.
\echo '== Logged in'
\conninfo
\du

\echo '== A table of news articles: title, date and body (the text fields are full-text indexed)'
\create news title CHAR(200), pubdate DATE, body DOCUMENT
\dt
\d news

\echo '== Two articles one at a time, then thirty from a file in one append sequence'
\add news '国家图书馆推出古籍数字化平台' 2024-11-20 '国家图书馆上线古籍数字化平台，首批公开一万余部珍贵古籍的高清影像，读者可在线检索全文。'
\add news 'National Library puts rare books online' 2024-11-21 'The National Library opened a platform with high-resolution scans of more than ten thousand rare books, searchable in full text.'
\load news news.txt
SELECT count(*) AS articles FROM news;

\echo '== Full-text search for 北京'
SELECT pubdate, title FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH '北京')
 ORDER BY pubdate;

\echo '== Full-text search for snow OR panda* (English words and prefixes)'
SELECT pubdate, title FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH 'snow OR panda*')
 ORDER BY pubdate;

\echo '== Full-text search in one field: titles with 上海 or Shanghai'
SELECT pubdate, title FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH 'title : (上海 OR Shanghai)')
 ORDER BY pubdate;

\echo '== Date filter: the summer of 2024'
SELECT pubdate, title FROM news WHERE pubdate BETWEEN '2024-06-01' AND '2024-08-31'
 ORDER BY pubdate;

\echo '== Search and date together: 铁路 OR railways, from October on'
SELECT pubdate, title FROM news
 WHERE pubdate >= '2024-10-01'
   AND rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH '铁路 OR railways')
 ORDER BY pubdate;

\echo '== The matching records in full: titles with 哈尔滨 or Harbin'
SELECT title, pubdate, body FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH 'title : (哈尔滨 OR Harbin)')
 ORDER BY pubdate;

\echo '== The body of record 0 of that set, read as a BLOB'
\blob 0 body

\echo '== Update: a new title for record 0; delete record 1'
\update 0 title '哈尔滨冰雪大世界盛大开园'
\delete 1
SELECT title, pubdate FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH '哈尔滨 OR Harbin')
 ORDER BY pubdate;
SELECT count(*) AS articles FROM news;

\echo '== The same search as CSV'
\csv
SELECT pubdate, title FROM news
 WHERE rowid IN (SELECT rowid FROM "news$fts" WHERE "news$fts" MATCH '雪 OR snow')
 ORDER BY pubdate;
\aligned

\echo '== The table, described once more'
\d news
\q
