# Sources kept out of unity batches, relative to the top folder: each defines file-local names
# (anonymous namespaces, static helpers, using-directives) that clash with a neighbour's when
# compiled in one batch. Such a file still builds, on its own.
set(VELOR_UNITY_EXCLUDED
  # The libraries' compiled parts: large on their own, they keep a batch from finishing early.
  src/runtime/asio_impl.cpp src/net/beast_impl.cpp src/common/url_impl.cpp
  # Clashing file-local names.
  src/argocd/store.cpp
  src/common/compact_json_parse.cpp
  src/argocd/watch.cpp
  src/audit/sink_transport.cpp
  src/audit/steps.cpp
  src/clusters/removal.cpp
  src/commands/exec.cpp
  src/commands/helm.cpp
  src/commands/node_shell.cpp
  src/commands/secrets.cpp
  src/helm_icons.cpp
  src/helm_repo_index.cpp
  src/kube/helm.cpp
  src/kube/mutate.cpp
  src/kube/portforward.cpp
  src/kube/resilient.cpp
  src/kube/scale_memory.cpp
  src/kube/window/pods.cpp
  src/net/http_client.cpp
  src/account/rules.cpp
  src/clusters/reimport.cpp
  src/commands/forwards.cpp
  src/commands/terminal.cpp
  tests/unit/argocd/ops_test.cpp
  tests/unit/audit/sink_transport_test.cpp
  tests/unit/kubeconfig/model_test.cpp
  tests/unit/kubeconfig/scan_test.cpp
  tests/unit/news/cli_test.cpp
  tests/unit/news/feed_test.cpp
  tests/unit/views/metrics_test.cpp
  src/desktop/desktop_app.cpp
  src/desktop/window_state.cpp
  src/desktop/windows.cpp
)

# Source properties belong to a folder: each folder that declares targets calls this.
function(velor_unity_exclusions)
  set(files ${VELOR_UNITY_EXCLUDED})
  list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/)
  if(files)
    set_source_files_properties(${files} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
