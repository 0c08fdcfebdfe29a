-- languages: python typescript javascript php csharp
-- Super calls resolved into the project's bases: `super().m()` and
-- `super(C, self).m()` (Python), `super.m()` (TypeScript, JavaScript),
-- `parent::m()` (PHP), `base.M()` (C#), in a class C (the innermost class
-- whose line span holds the call). Denominator: those where a project
-- ancestor of C (its bases, their bases, ...; never C) declares a member
-- named m. Figure: the part bound to such a declaration (the nearest
-- ancestor's first; how many are not is shown). Goal: 0.9 or more. Beside
-- it: super calls bound to a member of C itself, which is always wrong.
-- A call is one through super by its qualifier (`super`, C#'s `base`,
-- PHP's `parent`) or, where the extractor gave none, by its line's text.
CREATE TEMP TABLE sc_cand AS
SELECT r.id, r.file_id, r.start_line AS line, r.start_col AS col, r.name, r.qualifier, r.kind, r.resolved_by, r.target_id
  FROM refs r
 WHERE r.lang = (SELECT lang FROM q_lang)
   AND ((r.lang = 'php' AND r.kind = 'call' AND r.qualifier = 'parent')
        OR (r.lang <> 'php' AND r.kind = 'method_call'
            AND (r.qualifier IS NULL OR r.qualifier = CASE r.lang WHEN 'csharp' THEN 'base' ELSE 'super' END)));
CREATE TEMP TABLE sc_lines AS
SELECT l.file_id, l.n, l.text
  FROM (SELECT DISTINCT file_id FROM sc_cand WHERE qualifier IS NULL) k JOIN q_file_lines l ON l.file_id = k.file_id;
CREATE INDEX temp.sc_lines_at ON sc_lines(file_id, n);

CREATE TEMP TABLE sc_rows AS
SELECT c.*, (SELECT k.class_id FROM q_ref_class k WHERE k.ref_id = c.id) AS class_id
  FROM sc_cand c LEFT JOIN sc_lines l ON l.file_id = c.file_id AND l.n = c.line
 WHERE c.qualifier IS NOT NULL
    OR CASE (SELECT lang FROM q_lang)
         WHEN 'python' THEN substr(l.text, 1, c.col - 1) REGEXP '(^|[^A-Za-z0-9_.])super\([^()]*\)\s*\.\s*$'
         WHEN 'csharp' THEN substr(l.text, 1, c.col - 1) REGEXP '(^|[^A-Za-z0-9_.])base\s*\.\s*$'
         ELSE substr(l.text, 1, c.col - 1) REGEXP '(^|[^A-Za-z0-9_$.])super\s*(\?\.|\.)\s*$' END;

-- Each call with its class, the nearest depth at which an ancestor declares
-- the method, and how the index bound it.
CREATE TEMP TABLE sc_judged AS
SELECT s.*, own.ckey AS ckey, own.qualified_name AS cname,
       (SELECT min(a.depth) FROM q_ancestry a JOIN q_members m ON m.ckey = a.anc AND m.name = s.name
         WHERE a.ckey = own.ckey) AS nearest,
       (SELECT min(a.depth) FROM q_ancestry a JOIN q_members m ON m.ckey = a.anc AND m.name = s.name
         WHERE a.ckey = own.ckey AND m.id = s.target_id) AS bound_depth,
       EXISTS (SELECT 1 FROM q_members m WHERE m.ckey = own.ckey AND m.id = s.target_id) AS bound_own
  FROM sc_rows s JOIN q_classes own ON own.id = s.class_id;

SELECT printf('super calls resolved into a project base: %s (%d of %d calls whose class has a project base declaring the method; ' ||
              '%d of them bound elsewhere, %d not to the nearest declaration; of all %d super calls, %d bound to a member of their own class) ' ||
              'goal >= 0.9: %s',
              CASE WHEN sum(nearest IS NOT NULL) > 0 THEN printf('%.3f', 1.0 * sum(bound_depth IS NOT NULL) / sum(nearest IS NOT NULL)) ELSE 'n/a' END,
              sum(bound_depth IS NOT NULL), sum(nearest IS NOT NULL),
              sum(nearest IS NOT NULL AND target_id IS NOT NULL AND bound_depth IS NULL),
              sum(bound_depth > nearest), count(*), sum(bound_own),
              CASE WHEN COALESCE(sum(nearest IS NOT NULL), 0) = 0 THEN 'n/a'
                   WHEN sum(bound_depth IS NOT NULL) >= 0.9 * sum(nearest IS NOT NULL) THEN 'met' ELSE 'NOT met' END)
  FROM sc_judged;
SELECT printf('  missed: %s:%d %s in %s -> %s', f.path, j.line, j.name, j.cname,
              CASE WHEN j.target_id IS NULL THEN 'unresolved' ELSE printf('%s (%s)', COALESCE(t.qualified_name, t.name), COALESCE(q.name, j.resolved_by)) END)
  FROM sc_judged j JOIN files f ON f.id = j.file_id LEFT JOIN symbols t ON t.id = j.target_id LEFT JOIN q_rules q ON q.code = j.resolved_by
 WHERE j.nearest IS NOT NULL AND j.bound_depth IS NULL ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);
