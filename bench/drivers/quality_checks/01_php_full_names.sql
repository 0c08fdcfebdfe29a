-- languages: php
-- PHP names written in full, bound to a symbol of another full name. The
-- rows counted are resolved references of three shapes:
--   global     a name written with a leading backslash and one segment
--              (`\Exception`, `\strlen()`), or a static member of one
--              (`\Locale::getDefault()`);
--   qualified  a name written with a leading backslash and more segments
--              (`\Doctrine\DBAL\Connection`), or a static member of one;
--   imported   a `use A\B\C` row, and every use in its file of the name it
--              brings in (`C`, `new C`, `C::m()`; a name after `->`, `::`
--              or `$` is a member's, not this one).
-- Each names one full name (`Exception`, `Doctrine\DBAL\Connection`,
-- `A\B\C`). A row is wrong when its target is not the symbol of that full
-- name (case aside), or, for a static member, not a member of that class or
-- of one of its ancestors: a name the project does not declare stays
-- unbound. The written name is read from the source line (the run of name
-- characters and backslashes that ends at the reference). Goal: no wrong row.
CREATE TEMP TABLE fq_cand AS
SELECT r.id, r.file_id, r.start_line AS line, r.start_col AS col, r.name, r.qualifier, r.kind,
       r.resolved_by, r.target_id
  FROM refs r
 WHERE r.lang = (SELECT lang FROM q_lang) AND r.target_id IS NOT NULL AND r.kind <> 'binding';

CREATE TEMP TABLE fq_lines AS
SELECT l.file_id, l.n, l.text
  FROM (SELECT DISTINCT file_id FROM fq_cand WHERE kind <> 'import') k
  JOIN q_file_lines l ON l.file_id = k.file_id;
CREATE INDEX temp.fq_lines_at ON fq_lines(file_id, n);

-- The text before each unqualified reference: the run of name characters
-- and backslashes that ends at it, and the character before that run.
CREATE TEMP TABLE fq_written AS
SELECT c.id, substr(c.prefix, c.keep + 1) AS run, substr(c.prefix, c.keep, 1) AS before
  FROM (SELECT f.id, substr(l.text, 1, f.col - 1) AS prefix,
               length(rtrim(substr(l.text, 1, f.col - 1),
                            '\ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_')) AS keep
          FROM fq_cand f JOIN fq_lines l ON l.file_id = f.file_id AND l.n = f.line
         WHERE f.qualifier IS NULL AND f.kind <> 'import') c;
CREATE INDEX temp.fq_written_id ON fq_written(id);

-- A qualified reference whose qualifier ends in a backslash before it
-- (`new Constraint\Exists()`, `instanceof \A\B\C`) is a class named by a
-- path, not a static member of the qualifier (`Constraint::exists()`); a
-- `new` call's reference starts at the path, its type's at the last name.
CREATE TEMP TABLE fq_path AS
SELECT f.id FROM fq_cand f JOIN fq_lines l ON l.file_id = f.file_id AND l.n = f.line
 WHERE f.qualifier IS NOT NULL AND f.kind <> 'import'
   AND (substr(l.text, f.col - 1, 1) = '\'
        OR substr(l.text, f.col, length(f.qualifier) + length(f.name) + 1) = f.qualifier || '\' || f.name);
CREATE UNIQUE INDEX temp.fq_path_id ON fq_path(id);

-- Each row of the three shapes with the full name it names; `member` when
-- that name is the class of a static member.
CREATE TEMP TABLE fq_rows AS
SELECT c.*, 'imported' AS shape, COALESCE(c.qualifier || '\', '') || c.name AS full, 0 AS member
  FROM fq_cand c WHERE c.kind = 'import'
UNION ALL
SELECT c.*, CASE WHEN w.run = '\' THEN 'global' ELSE 'qualified' END, substr(w.run, 2) || c.name, 0
  FROM fq_cand c JOIN fq_written w ON w.id = c.id WHERE w.run LIKE '\%'
UNION ALL
SELECT c.*, CASE WHEN instr(substr(c.qualifier, 2), '\') = 0 AND p.id IS NULL THEN 'global' ELSE 'qualified' END,
       substr(c.qualifier, 2) || CASE WHEN p.id IS NULL THEN '' ELSE '\' || c.name END, p.id IS NULL
  FROM fq_cand c LEFT JOIN fq_path p ON p.id = c.id WHERE c.kind <> 'import' AND c.qualifier LIKE '\%'
UNION ALL
SELECT c.*, 'imported', (SELECT i.module FROM imports i WHERE i.file_id = c.file_id
                          AND i.bound_name = c.name COLLATE NOCASE ORDER BY i.start_line LIMIT 1), 0
  FROM fq_cand c JOIN fq_written w ON w.id = c.id
 WHERE w.run = '' AND w.before NOT IN ('>', ':', '$')
   AND EXISTS (SELECT 1 FROM imports i WHERE i.file_id = c.file_id AND i.bound_name = c.name COLLATE NOCASE)
UNION ALL
SELECT c.id, c.file_id, c.line, c.col, c.name, c.qualifier, c.kind, c.resolved_by, c.target_id,
       'imported', (SELECT i.module FROM imports i WHERE i.file_id = c.file_id
                          AND i.bound_name = c.head COLLATE NOCASE ORDER BY i.start_line LIMIT 1) || c.tail, c.member
  FROM (SELECT c.*, CASE WHEN instr(c.qualifier, '\') = 0 THEN c.qualifier ELSE substr(c.qualifier, 1, instr(c.qualifier, '\') - 1) END AS head,
               CASE WHEN instr(c.qualifier, '\') = 0 THEN '' ELSE substr(c.qualifier, instr(c.qualifier, '\')) END
               || CASE WHEN p.id IS NULL THEN '' ELSE '\' || c.name END AS tail,
               p.id IS NULL AS member
          FROM fq_cand c LEFT JOIN fq_path p ON p.id = c.id
         WHERE c.kind <> 'import' AND c.qualifier IS NOT NULL AND c.qualifier NOT LIKE '\%' AND c.qualifier NOT LIKE '$%'
           AND (p.id IS NOT NULL OR instr(c.qualifier, '\') = 0)) c
 WHERE EXISTS (SELECT 1 FROM imports i WHERE i.file_id = c.file_id AND i.bound_name = c.head COLLATE NOCASE);

CREATE TEMP TABLE fq_judged AS
SELECT r.*, t.qualified_name AS tq, t.kind AS tkind,
       CASE WHEN lower(t.qualified_name) = lower(r.full) THEN 1
            WHEN r.member = 1 AND EXISTS (
              SELECT 1 FROM q_members m JOIN q_classes own ON own.ckey = m.ckey
               WHERE m.id = r.target_id
                 AND EXISTS (SELECT 1 FROM q_classes named WHERE lower(named.qualified_name) = lower(r.full)
                              AND (named.ckey = own.ckey
                                   OR EXISTS (SELECT 1 FROM q_ancestry a WHERE a.ckey = named.ckey AND a.anc = own.ckey))))
            THEN 1 ELSE 0 END AS right
  FROM fq_rows r JOIN symbols t ON t.id = r.target_id;

SELECT printf('full names bound to a symbol of another name: %d (of %d resolved rows naming a full name; ' ||
              'global %d of %d, qualified %d of %d, imported %d of %d) goal 0: %s',
              sum(1 - right), count(*),
              sum(shape = 'global' AND right = 0), sum(shape = 'global'),
              sum(shape = 'qualified' AND right = 0), sum(shape = 'qualified'),
              sum(shape = 'imported' AND right = 0), sum(shape = 'imported'),
              CASE WHEN COALESCE(sum(1 - right), 0) = 0 THEN 'met' ELSE 'NOT met' END)
  FROM fq_judged;
SELECT printf('  by rule: %s', group_concat(x, ', ')) FROM (
  SELECT printf('%s %d', COALESCE(q.name, j.resolved_by), count(*)) AS x
    FROM fq_judged j LEFT JOIN q_rules q ON q.code = j.resolved_by WHERE j.right = 0
   GROUP BY j.resolved_by ORDER BY count(*) DESC) HAVING count(*) > 0;
SELECT printf('  wrong: %s:%d %s %s%s -> %s %s (%s)', f.path, j.line, j.shape, CASE WHEN j.member THEN j.full || '::' ELSE '' END,
              CASE WHEN j.member THEN j.name ELSE j.full END, j.tkind, j.tq, COALESCE(q.name, j.resolved_by))
  FROM fq_judged j JOIN files f ON f.id = j.file_id LEFT JOIN q_rules q ON q.code = j.resolved_by
 WHERE j.right = 0 ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);
