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
# LeafTest.cpp stays alone: it defines the helper LeafLinkTest.cpp takes in
# with a using-declaration.
corvel_unity_batch(relay_tests relay_1
  LeafLinkTest.cpp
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
# The other folders, batched by what each file defines and brings into scope:
# files in one batch define no helper of the same name (read off their
# objects' symbols), bring in the same namespaces with using-directives, and
# none of them names another's helper through a using-declaration.  Two
# audio device files that pass these checks still clash (each has a helper
# engine of one name that their symbols do not show), so that folder keeps
# smaller batches that the compiler accepts.
corvel_unity_batch(crypto_tests crypto_1
  CertStoreFileTest.cpp
  CertificatesTest.cpp
  MissionGeneratorTest.cpp
  TlsContextTest.cpp
  TransformerTest.cpp
)
corvel_unity_batch(crypto_tests crypto_2
  CertStoreOperationsTest.cpp
  CryptoTestSupport.cpp
  DigestsTest.cpp
  FipsModeTest.cpp
  FipsProviderTest.cpp
  OpenSslBuildTest.cpp
  QuicTest.cpp
  SetupTest.cpp
)
corvel_unity_batch(crypto_tests crypto_3
  CertificateDocumentsTest.cpp
  SignaturesTest.cpp
)
corvel_unity_batch(runtime_tests runtime_1
  ConcurrencyTest.cpp
  FilesTest.cpp
  LoggerTest.cpp
  SocketsTest.cpp
  TaskExecutorTest.cpp
)
corvel_unity_batch(runtime_tests runtime_2
  AddressResolverTest.cpp
  HighResolutionTimerTest.cpp
  HttpHeadTest.cpp
  ImpairmentTableTest.cpp
  ObjectPoolTest.cpp
  ShellCommandTest.cpp
  TextTest.cpp
  TimerManagerTest.cpp
)
corvel_unity_batch(runtime_tests runtime_3
  ChunkedTest.cpp
  ContentWatcherTest.cpp
  CpuLoadTest.cpp
  NetworkInterfacesTest.cpp
  PCapperTest.cpp
  SignalListenerTest.cpp
  SmartBufferTest.cpp
  WatchdogTest.cpp
)
corvel_unity_batch(runtime_tests runtime_4
  Base64GuidTest.cpp
  BufferPoolTest.cpp
  CommandTest.cpp
  EnvTest.cpp
  PeriodicTimerTest.cpp
  ReferenceCountingTest.cpp
  Sandbox.cpp
  UrlPathQueryTest.cpp
)
corvel_unity_batch(runtime_tests runtime_5
  AsymmetricFenceTest.cpp
  DelayedTaskTest.cpp
  FutexSignalTest.cpp
  HexTextFileTest.cpp
  InplaceFunctionTest.cpp
  PlatformTest.cpp
  TimeTest.cpp
  UrlTest.cpp
)
corvel_unity_batch(engine_api_tests engine_api_1
  ApiCallPacerTest.cpp
  CertificateCallsTest.cpp
  EngineDeviceEnumerationInterfaceTest.cpp
  EngineRecordingInterfaceTest.cpp
  EngineTimelineCallsTest.cpp
  GroupCallsTest.cpp
  GroupRulesPeerTest.cpp
  LoggingControlsTest.cpp
)
corvel_unity_batch(engine_api_tests engine_api_2
  GroupSpeechThroughInterfaceTest.cpp
  PlatformServiceCallsTest.cpp
)
corvel_unity_batch(audio_tests audio_1
  AudioEntityTest.cpp
  AudioProcessorsTest.cpp
  AudioResourceCacheTest.cpp
  DenoiserTest.cpp
  RecordingBufferTest.cpp
  RiffFileTest.cpp
  SpeechProcessingTest.cpp
  WebRtcLegacyTest.cpp
)
corvel_unity_batch(audio_tests audio_2
  RecordingBufferStressTest.cpp
  ResamplerTest.cpp
  RnnoiseStandInTest.cpp
  WatermarkExtractorTest.cpp
)
corvel_unity_batch(audio_devices_tests audio_devices_1
  ApplicationMicrophoneTest.cpp
  AudioOutputTest.cpp
  AudioProcessingDevicesTest.cpp
  FileMicrophoneTest.cpp
)
corvel_unity_batch(audio_devices_tests audio_devices_2
  AudioInputTest.cpp
  CodecPeerTest.cpp
  RecordingTest.cpp
  TimerSpeakersTest.cpp
)
corvel_unity_batch(audio_devices_tests audio_devices_3
  ApplicationSpeakerTest.cpp
  BitCodecInputTest.cpp
)
corvel_unity_batch(engine_core_tests engine_core_1
  EngineAudioDevicesTest.cpp
  EngineBridgesTest.cpp
  EngineDiscoveryTest.cpp
  EngineGroupCreationTest.cpp
  EngineGroupEventsTest.cpp
  EngineGroupRegistryTest.cpp
  EngineLifeCycleTest.cpp
  EngineTimelineTest.cpp
)
corvel_unity_batch(engine_core_tests engine_core_2
  AudioResourcePlaybackTest.cpp
  EngineFileMicrophoneTest.cpp
  EngineGroupTimelineTest.cpp
  EngineHousekeepingTest.cpp
  EnginePolicyTest.cpp
  EngineSharedDevicesOverTimeTest.cpp
  EngineTimersTest.cpp
  PresenceItemsPeerTest.cpp
)
corvel_unity_batch(engine_core_tests engine_core_3
  EngineDeviceEnumerationTest.cpp
  EngineDiscoveryFetchTest.cpp
  EngineGroupTalkTest.cpp
  EnginePresenceTest.cpp
  EngineTxArgumentLoggingTest.cpp
)
corvel_unity_batch(discovery_tests discovery_1
  DiscoveryManagerTest.cpp
  EngineDiscoveryDetachTest.cpp
  KestrinParserTest.cpp
  SapAdvertTest.cpp
)
corvel_unity_batch(discovery_tests discovery_2
  PlatformServiceTest.cpp
  SsdpAnnouncementTest.cpp
)
corvel_unity_batch(discovery_tests discovery_3
  AssetFetchTest.cpp
  CistechGatewayTest.cpp
)
corvel_unity_batch(groups_tests groups_1
  GroupBridgePeerTest.cpp
  GroupIsolationTest.cpp
  GroupPresenceTest.cpp
  GroupReceiveTest.cpp
  GroupRulesTest.cpp
  GroupTalkTest.cpp
  GroupTimelineTalkTest.cpp
  GroupTransmitTest.cpp
)
corvel_unity_batch(groups_tests groups_2
  GroupBridgeForwardPeerTest.cpp
  GroupBridgeTest.cpp
  GroupFileTxPeerTest.cpp
  GroupPresencePeerTest.cpp
  GroupReceiveFairnessTest.cpp
)
corvel_unity_batch(groups_tests groups_3
  GroupTalkPeerTest.cpp
  GroupTxPriorityTest.cpp
)
corvel_unity_batch(groups_tests groups_4
  BridgeTest.cpp
  GroupTxWireTest.cpp
  GroupWireTest.cpp
)
corvel_unity_batch(media_tests media_1
  Codec2CodecTest.cpp
  CodecConformanceTest.cpp
  CodecPeerTest.cpp
  CvsdCodecTest.cpp
  MelpeWrapperTest.cpp
  NarrowbandCodecPeerTest.cpp
  NarrowbandCodecTest.cpp
)
corvel_unity_batch(media_tests media_2
  ExternalCodecTest.cpp
  InboundRtpProcessorTest.cpp
  JitterBufferHarness.cpp
  JitterBufferScenarioTest.cpp
  JitterBufferTest.cpp
  RtpPayloadManagerTest.cpp
  RtpPeerTest.cpp
  WirelineBitPackerTest.cpp
)
corvel_unity_batch(timeline_tests timeline_1
  TimelineEventTest.cpp
  TimelineManagerTest.cpp
  TimelineQueryTest.cpp
  TimelineStorageTest.cpp
)
corvel_unity_batch(melpe_tests melpe_1
  Melpe600QuantiseTest.cpp
  Melpe600RefineTest.cpp
  Melpe600TablesTest.cpp
  MelpeAnalysisTest.cpp
  MelpeCodebooksTest.cpp
  MelpePreprocessorTest.cpp
  MelpeQuantise1200Test.cpp
  MelpeStateTest.cpp
)
corvel_unity_batch(melpe_tests melpe_2
  MelpeBitstream2400Test.cpp
  MelpeSynthesisTest.cpp
)
corvel_unity_batch(melpe_tests melpe_3
  MelpeBitstream1200Test.cpp
  MelpeDecode1200Test.cpp
  MelpeReconstruct1200Test.cpp
)
corvel_unity_batch(melpe_tests melpe_4
  MelpeEncoderKernelsTest.cpp
  MelpeGoldenTest.cpp
  MelpeHalfFrameTest.cpp
  MelpeLinearPredictionTest.cpp
  MelpePseudoFloatTest.cpp
  MelpeRefine1200Test.cpp
  MelpeSaturationTest.cpp
  MelpeTrainerTest.cpp
)
corvel_unity_batch(melpe_tests melpe_5
  MelpeEncoderTest.cpp
  MelpeFunctionTest.cpp
  MelpeVectorTest.cpp
)
corvel_unity_batch(melpe_tests melpe_6
  Melpe600BitstreamTest.cpp
  Melpe600DecodeTest.cpp
)
corvel_unity_batch(melpe_tests melpe_7
  Melpe600EncodeTest.cpp
  MelpeFftTest.cpp
)
corvel_unity_batch(melpe_tests melpe_8
  MelpeEncode1200Test.cpp
  MelpeTablesTest.cpp
)
corvel_unity_batch(secure_tests secure_1
  BlobPacketTest.cpp
  DeviceIdentityTest.cpp
  InstanceLockTest.cpp
  PlatformSecretsTest.cpp
  SecureUtilsTest.cpp
)
corvel_unity_batch(service_tests service_5
  HalfDuplexTranslationTest.cpp
  QuendServerStatusReportTest.cpp
  QuitSignalTest.cpp
  TalkSpurtTest.cpp
)
corvel_unity_batch(net_tests net_3
  AppTransportTest.cpp
  UdpPeerTest.cpp
)
corvel_unity_batch(relay_tests relay_3
  LeafFailbackTest.cpp
  RelayEngineOnTestRelayTest.cpp
)
