-- query: placeholder
SELECT * FROM x;
