# Test files compiled together, a few to a translation unit, so that the
# sanitizer build parses the project's headers once per batch instead of
# once per file.  A batch joins only files known to compile together: one
# translation unit shares its anonymous namespace, file-static names,
# macros and using-directives, so two files that define the same helper
# name (or differ in what they bring into the global scope) stay apart,
# and a file that defines macros stays alone.  A file named in no batch
# (every new file) compiles on its own; a batch names files by their name
# in the suite's folder, and a file that is gone is simply left out.
#
# CORVEL_UNITY_BUILD=OFF compiles every test file on its own, for instance
# to see a compile error against the file's own line numbers.

option(CORVEL_UNITY_BUILD "Compile the test files in their named batches" ON)

# corvel_unity_batch(<suite> <batch> <file...>)
macro(corvel_unity_batch suite batch)
  set_property(GLOBAL APPEND PROPERTY CORVEL_UNITY_BATCHES_${suite} ${batch})
  set_property(GLOBAL PROPERTY CORVEL_UNITY_BATCH_${suite}_${batch} ${ARGN})
endmacro()

# corvel_apply_unity_batches(<suite> <sources...>)
# Puts the suite's sources that are named in one of its batches into that
# batch; the others keep a translation unit of their own.
function(corvel_apply_unity_batches suite)
  if(NOT CORVEL_UNITY_BUILD)
    return()
  endif()
  get_property(batches GLOBAL PROPERTY CORVEL_UNITY_BATCHES_${suite})
  if(NOT batches)
    return()
  endif()
  set(grouped FALSE)
  foreach(source ${ARGN})
    get_filename_component(file ${source} NAME)
    foreach(batch ${batches})
      get_property(members GLOBAL PROPERTY CORVEL_UNITY_BATCH_${suite}_${batch})
      if(file IN_LIST members)
        set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${batch})
        set(grouped TRUE)
      endif()
    endforeach()
  endforeach()
  if(grouped)
    set_target_properties(${suite} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()

# The test folders whose files take longest to compile.
corvel_unity_batch(config_tests config_1
  GroupDefinitionTest.cpp
  GroupSectionsTest.cpp
  PolicySectionsTest.cpp
  VantorTest.cpp
)
corvel_unity_batch(config_tests config_2
  FrameworkTest.cpp
  GroupReportsTest.cpp
  NodeStateMachineTest.cpp
  PresenceTest.cpp
)
corvel_unity_batch(config_tests config_3
  BlobInfoTest.cpp
  CertStoreRecordsTest.cpp
  DeviceDescriptorsTest.cpp
  SharedRecordsTest.cpp
)
corvel_unity_batch(config_tests config_4
  MaskedJsonTest.cpp
  PolicyRootTest.cpp
  PolicyRoundTripTest.cpp
  PolicyWriterTest.cpp
)
corvel_unity_batch(config_tests config_5
  EngineResultsTest.cpp
  InterfaceDocumentsTest.cpp
  TranslationConfigurationTest.cpp
  TranslationSessionTest.cpp
)
corvel_unity_batch(config_tests config_6
  DiscoveredGroupTest.cpp
  TalkgroupAssetTest.cpp
)
corvel_unity_batch(net_tests net_1
  QuicVnTest.cpp
  SharedKeyUdpStreamerTest.cpp
  TcpSslSocketWriterTest.cpp
  UrlRetrieverTest.cpp
)
corvel_unity_batch(net_tests net_2
  DatagramConnectionTest.cpp
  TransactionManagerTest.cpp
  UdpSocketConnectionTest.cpp
)
corvel_unity_batch(relay_tests relay_1
  LeafLinkTest.cpp
  LeafTest.cpp
  RelayGroupStreamTest.cpp
  RelayTrialTest.cpp
)
corvel_unity_batch(relay_tests relay_2
  LeafUdpTest.cpp
  RelayTalkOnTestRelayTest.cpp
  RelayTalkTest.cpp
  SharedRelayLinkTest.cpp
)
corvel_unity_batch(service_tests service_1
  QuendServerAudioTest.cpp
  ServiceConfigurationTest.cpp
  TranslationConfigurationLoaderTest.cpp
  TransmitSessionTest.cpp
)
corvel_unity_batch(service_tests service_2
  LinguisticsProxyClientTest.cpp
  LinguisticsProxyRepliesTest.cpp
)
corvel_unity_batch(service_tests service_3
  ConfigurationFileLimitsTest.cpp
  DaemonMainTest.cpp
  DaemonProcessTest.cpp
  HealthCheckResponderTest.cpp
)
corvel_unity_batch(service_tests service_4
  PooledTypesTest.cpp
  ProxyClientBoundsTest.cpp
  QuendServerSessionsTest.cpp
  VnOverrideFileTest.cpp
)
