-- languages: ruby rust
-- Method calls on a receiver of unknown type bound by the method's name
-- alone. In Ruby and Rust the standard library's types are everywhere
-- (`configuration.delete(:aliases)` on a Hash, `text.len()` on a str), so a
-- project method of the same name in the same file or in an imported one
-- is no evidence. Counted: resolved method calls whose receiver is not the
-- own instance (`self`, `Self`) nor a constant (a receiver starting with a
-- capital: a class or module, whose type is known) — locals, parameters,
-- fields (`self.cache.len()`) and expressions (`a.b().len()`). Figure: those
-- bound by tier2_same_file or tier3_import_boost. Goal: none. The other
-- rules that bind such calls by name are listed beside it.
CREATE TEMP TABLE rn_rows AS
SELECT r.id, r.file_id, r.start_line AS line, r.name, r.qualifier, r.resolved_by, r.target_id
  FROM refs r
 WHERE r.lang = (SELECT lang FROM q_lang) AND r.kind = 'method_call' AND r.target_id IS NOT NULL
   AND (r.qualifier IS NULL OR (r.qualifier NOT IN ('self', 'Self') AND NOT r.qualifier GLOB '[A-Z]*'));

SELECT printf('method calls on a receiver of unknown type bound by tier2_same_file or tier3_import_boost: %d ' ||
              '(of %d resolved calls on a receiver other than self or a constant; tier2_same_file %d, tier3_import_boost %d) goal 0: %s',
              COALESCE(sum(resolved_by IN (20, 30)), 0), count(*), COALESCE(sum(resolved_by = 20), 0),
              COALESCE(sum(resolved_by = 30), 0), CASE WHEN COALESCE(sum(resolved_by IN (20, 30)), 0) = 0 THEN 'met' ELSE 'NOT met' END)
  FROM rn_rows;
SELECT printf('  the same calls by the other rules: %s', group_concat(x, ', ')) FROM (
  SELECT printf('%s %d', COALESCE(q.name, j.resolved_by), count(*)) AS x
    FROM rn_rows j LEFT JOIN q_rules q ON q.code = j.resolved_by WHERE j.resolved_by NOT IN (20, 30)
   GROUP BY j.resolved_by ORDER BY count(*) DESC) HAVING count(*) > 0;
SELECT printf('  bound by name: %s:%d %s.%s -> %s %s (%s)', f.path, j.line, COALESCE(j.qualifier, '(expression)'), j.name,
              t.kind, COALESCE(t.qualified_name, t.name), q.name)
  FROM rn_rows j JOIN files f ON f.id = j.file_id JOIN symbols t ON t.id = j.target_id JOIN q_rules q ON q.code = j.resolved_by
 WHERE j.resolved_by IN (20, 30) ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);
