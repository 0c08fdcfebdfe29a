// The bodies of the index migrations, in version order. Each function runs
// inside the migration's own transaction and must not commit or roll back.
#pragma once

#include <string_view>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::migrations {

using db::Connection;
using db::IndexError;
using db::IndexStatus;

// SQL batches.
extern const std::string_view SQL_V01_INITIAL;
// A const at namespace scope is private to its source file in C++ unless declared extern, so these
// declarations are what let other files link to the batches.
extern const std::string_view SQL_V02_FILES_KIND;
extern const std::string_view SQL_V03_FILES_CTIME;
extern const std::string_view SQL_V04_QUALIFIED_NAME;
// Fills the column that version 4 adds, so it must run after it.
extern const std::string_view SQL_V05_QUALIFIED_NAME_BACKFILL;
extern const std::string_view SQL_V06_PRECISION;
extern const std::string_view SQL_V07_RESOLVE_PENDING;
extern const std::string_view SQL_V08_REFS_QUALIFIED;
extern const std::string_view SQL_V09_SEARCH_INDEXES;
extern const std::string_view SQL_V10_FILES_INDEXED_AT;
// Version 15 clears the role bit set here and works it out again from paths and modules.
extern const std::string_view SQL_V11_RETAG_TEST_MODULES;
extern const std::string_view SQL_V12_SYMBOL_REF_COUNT;
// Like the edges of version 13, the count is derived from refs.target_id; reheal renews both after
// it binds references again.
extern const std::string_view SQL_V13_SYMBOL_EDGES;
extern const std::string_view SQL_V14_IMPORTS_NOCASE;
// Repeats the backfill of version 5 for JavaScript and Ruby, which that batch does not walk.
extern const std::string_view SQL_V42_JAVASCRIPT_QUALIFIED_NAME;
extern const std::string_view SQL_V66_CONTENT_REVISION;

// Shared bodies.
IndexStatus reheal(Connection& tx);
// Parses nothing itself. It marks the rows of code files so that the next index pass does the
// work.
IndexStatus reextract_code_files(Connection& tx);
IndexStatus reheal_and_reextract_code(Connection& tx);
// Marks files of all kinds, where the code variant leaves the others alone.
IndexStatus reheal_and_reextract_all(Connection& tx);

// Versions 15 to 49.
IndexStatus v15_recompute_ref_roles(Connection& tx);
IndexStatus v18_qualifier_capture(Connection& tx);
IndexStatus v23_symbols_parent_name_index(Connection& tx);
IndexStatus v24_anchor_path_evidence(Connection& tx);
IndexStatus v26_extension_methods(Connection& tx);
IndexStatus v30_csharp_type_ref_reclassify(Connection& tx);
IndexStatus v32_resolver_health(Connection& tx);
// Marks code files without resolving references again, since the new column takes no part in
// existing bindings.
IndexStatus v33_attr_start_line(Connection& tx);
IndexStatus v34_refs_file_line_index(Connection& tx);
// Resolves again without marking files, because the stored rows are enough for it.
IndexStatus v35_resolution_provenance(Connection& tx);
IndexStatus v39_imports_bound_name(Connection& tx);
IndexStatus v43_producer_identity(Connection& tx);
IndexStatus v44_row_language(Connection& tx);
// Needs the tables and the active generation from version 43 to attach rows to contributions.
IndexStatus v45_row_provenance(Connection& tx);
// Grants go to components that versions 43 and 45 have registered, so it has to follow both.
IndexStatus v46_capability_grants(Connection& tx);
IndexStatus v47_resolution_influence(Connection& tx);
IndexStatus v48_language_bridges(Connection& tx);
// Also resets the creation time that version 43 writes.
IndexStatus v49_activation_identity(Connection& tx);

// Versions 50 to 76.
IndexStatus v50_generation_state_machine(Connection& tx);
IndexStatus v51_contribution_generation_key(Connection& tx);
IndexStatus v52_row_generation(Connection& tx);
IndexStatus v53_generation_build_queue(Connection& tx);
IndexStatus v54_promotion_classification(Connection& tx);
IndexStatus v55_generation_capability_grants(Connection& tx);
IndexStatus v56_bridge_grant(Connection& tx);
IndexStatus v57_extraction_diagnostics(Connection& tx);
IndexStatus v58_partial_source_index(Connection& tx);
IndexStatus v59_extraction_refusal(Connection& tx);
IndexStatus v60_refs_rollup(Connection& tx);
IndexStatus v61_file_refs_rollup(Connection& tx);
IndexStatus v67_python_reresolve(Connection& tx);
IndexStatus v69_local_receiver_anchor(Connection& tx);
IndexStatus v72_unresolved_refs_by_name(Connection& tx);
IndexStatus v73_ref_qualifiers_rollup(Connection& tx);
IndexStatus v74_overview_indexes(Connection& tx);
IndexStatus v75_file_refs_changes(Connection& tx);
IndexStatus v76_census_rollups(Connection& tx);
IndexStatus v77_symbols_name_lang_index(Connection& tx);

// "m" + four-digit version + " " + words + ": " + detail, as an `Integrity` error.
IndexError refusal(int version, std::string_view words, std::string_view detail);

}  // namespace vossik::indexer::migrations
