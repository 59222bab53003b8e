# The PostgreSQL store: PGStore, the migration runner and the migrations of
# core/migrations embedded at build time (one generated source holding the
# name and text of each file).
set(velora_migrations_dir ${PROJECT_SOURCE_DIR}/core/migrations)
file(GLOB velora_migration_files CONFIGURE_DEPENDS ${velora_migrations_dir}/*.sql)
set(velora_migrations_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_migrations.cpp)
add_custom_command(
  OUTPUT ${velora_migrations_cpp}
  COMMAND ${CMAKE_COMMAND} -DDIR=${velora_migrations_dir} -DOUT=${velora_migrations_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/pg_embed_migrations.cmake
  DEPENDS ${velora_migration_files} ${CMAKE_CURRENT_SOURCE_DIR}/pg_embed_migrations.cmake
  COMMENT "Embedding schema migrations"
  VERBATIM)

set(STORE_PG_SOURCES
  pg_migrate.cpp pg_store.cpp pg_store_accounts.cpp pg_store_orgs.cpp
  ${velora_migrations_cpp})
set(STORE_PG_DEPS velora_pg fmt::fmt spdlog::spdlog)
set(STORE_PG_TESTS pg_store_test.cpp pg_migrate_test.cpp pg_schema_test.cpp pg_node_status_test.cpp)
set(STORE_PG_TEST_DEPS velora_testing)
