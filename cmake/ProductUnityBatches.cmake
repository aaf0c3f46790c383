# The product files compiled together in the test builds (see
# UnityBatches.cmake): the files of each batch were checked to share no
# file-local name, to bring in the same namespaces and to define no macro,
# and each batch was compiled before it was kept.  A batch stays within one
# folder and within about forty seconds of unoptimised compile, so touching
# one file rebuilds little more than it did.

corvel_unity_batch(corvel_audio audio_1
  AudioEntity.cpp
  AudioRecordingBuffer.cpp
  AudioUtils.cpp
  CachedAudioResource.cpp
  RiffFile.cpp
  Vad.cpp
)

corvel_unity_batch(corvel_audio audio_2
  Agc.cpp
  Denoiser.cpp
  Resampler.cpp
)

corvel_unity_batch(corvel_audio audio_3
  rnnoise/Rnnoise.cpp
  rnnoise/RnnoiseModel.cpp
)

corvel_unity_batch(corvel_audio_devices audio_devices_1
  AudioInput.cpp
  DeviceControl.cpp
  FileMicrophone.cpp
  HardwareAudioDevices.cpp
  IAudioDeviceEngine.cpp
  Recording.cpp
)

corvel_unity_batch(corvel_audio_devices audio_devices_2
  AlsaPcm.cpp
  LinuxSpeaker.cpp
)

corvel_unity_batch(corvel_config config_1
  ConfigurationObjectBase.cpp
  GroupDefinition.cpp
  GroupTransmit.cpp
)

corvel_unity_batch(corvel_config config_2
  GroupSections.cpp
  ServiceConfiguration.cpp
  TranslationConfiguration.cpp
)

corvel_unity_batch(corvel_config config_3
  Audio.cpp
  CertStoreRecords.cpp
  EnginePolicy.cpp
)

corvel_unity_batch(corvel_config config_4
  EngineReporting.cpp
  GroupReports.cpp
  Networking.cpp
  Presence.cpp
)

corvel_unity_batch(corvel_config config_5
  Discovery.cpp
  DocumentText.cpp
  Internals.cpp
  NodeStateMachine.cpp
)

corvel_unity_batch(corvel_config config_6
  EngineResults.cpp
  MaskedJson.cpp
  Security.cpp
  Vantor.cpp
)

corvel_unity_batch(corvel_config config_7
  BlobInfo.cpp
  Codecs.cpp
  DeviceDescriptors.cpp
  InterfaceDocuments.cpp
  PlatformService.cpp
)

corvel_unity_batch(corvel_config config_8
  ConfigurationJson.cpp
  DiscoveredGroup.cpp
  TranslationSession.cpp
)

corvel_unity_batch(corvel_crypto crypto_1
  CertificateDocuments.cpp
  Certificates.cpp
  GuidText.cpp
  Md5.cpp
  MissionGenerator.cpp
  PlatformCa.cpp
)

corvel_unity_batch(corvel_discovery discovery_1
  CistechAnswer.cpp
  DiscoveryManager.cpp
  SapAdvert.cpp
  SsdpAnnouncement.cpp
)

corvel_unity_batch(corvel_engine engine_1
  Engine.cpp
  LogConfigArgs.cpp
)

corvel_unity_batch(corvel_engine engine_2
  EngineAudioDevices.cpp
  EngineBridges.cpp
)

corvel_unity_batch(corvel_engine engine_3
  EngineMission.cpp
  EnginePlatformServices.cpp
  EngineRecordings.cpp
)

corvel_unity_batch(corvel_engine_api engine_api_1
  CorvelInterface.cpp
  CorvelRecordingCalls.cpp
  CorvelTimelineCalls.cpp
)

corvel_unity_batch(corvel_engine_api engine_api_2
  CorvelCertificateCalls.cpp
  CorvelDeviceQueries.cpp
  CorvelGroupCalls.cpp
  CorvelHostTimer.cpp
)

corvel_unity_batch(corvel_groups groups_1
  GroupTransmit.cpp
  GroupTxControl.cpp
  GroupTxWire.cpp
)

corvel_unity_batch(corvel_groups groups_2
  GroupHousekeeping.cpp
  GroupRxRules.cpp
  GroupTalkers.cpp
)

corvel_unity_batch(corvel_groups groups_3
  Group.cpp
  GroupTimelineEvents.cpp
  GroupWire.cpp
)

corvel_unity_batch(corvel_groups groups_4
  Bridge.cpp
  GroupBridging.cpp
  GroupPower.cpp
  GroupPresence.cpp
  GroupReceive.cpp
  PresenceNodeTable.cpp
)

corvel_unity_batch(corvel_groups groups_5
  GroupCrypto.cpp
  GroupRxBacklog.cpp
  IGroupServices.cpp
  UndirectedGraph.cpp
)

corvel_unity_batch(corvel_media media_1
  ExternalCodec.cpp
  G711Codec.cpp
  GsmCodec.cpp
  IEncoder.cpp
  JitterBuffer.cpp
  RtpPayloadManager.cpp
)

corvel_unity_batch(corvel_media media_2
  Codec2Codec.cpp
  CvsdCodec.cpp
  G729Codec.cpp
  IDecoder.cpp
  LoadableModule.cpp
  OpusCodec.cpp
)

corvel_unity_batch(corvel_media media_3
  AmrNbCodec.cpp
  G711.cpp
  MelpeWrapper.cpp
  MelpeWrapperCore.cpp
  PcmCodec.cpp
  RtpPacket.cpp
)

corvel_unity_batch(corvel_media media_4
  RtpHeader.cpp
  RtpHeaderExtension.cpp
  SpeexNbCodec.cpp
  WirelineBitPacker.cpp
)

corvel_unity_batch(corvel_melpe melpe_1
  MelpeBitstream600.cpp
  MelpeExcitation.cpp
  MelpePreprocessor.cpp
  MelpeReconstruct1200.cpp
  MelpeRefine600.cpp
  MelpeTables.cpp
)

corvel_unity_batch(corvel_melpe melpe_2
  MelpeBitstream1200.cpp
  MelpePitch.cpp
  MelpePseudoFloat.cpp
  MelpeQuantise2400.cpp
)

corvel_unity_batch(corvel_melpe melpe_3
  MelpeQuantise1200.cpp
  MelpeTables600.cpp
)

corvel_unity_batch(corvel_melpe melpe_4
  MelpeBitstream2400.cpp
  MelpeHalfFrame.cpp
)

corvel_unity_batch(corvel_melpe melpe_5
  MelpeFft.cpp
  MelpeReconstruct600.cpp
)

corvel_unity_batch(corvel_melpe melpe_6
  MelpeCodec.cpp
  MelpeRefine1200.cpp
)

corvel_unity_batch(corvel_net net_1
  DatagramConnections.cpp
  GroupPortRegistry.cpp
  IDatagramSocketConnection.cpp
  NetworkDeviceRegistry.cpp
  SharedKeyUdpStreamer.cpp
  UdpSocketConnection.cpp
)

corvel_unity_batch(corvel_net net_2
  TransactionManager.cpp
  UdpConnectionRules.cpp
  UrlRetriever.cpp
)

corvel_unity_batch(corvel_relay relay_1
  LeafSession.cpp
  RelayProtocol.cpp
)

corvel_unity_batch(corvel_relay relay_2
  Leaf.cpp
  LeafConnection.cpp
)

corvel_unity_batch(corvel_runtime runtime_1
  AsyncAddressResolver.cpp
  HighResolutionTimer.cpp
  ProcessMonitor.cpp
  TaskExecutor.cpp
  TimerManager.cpp
  TimerQueue.cpp
)

corvel_unity_batch(corvel_runtime runtime_2
  utils/Env.cpp
  utils/Files.cpp
  utils/Http.cpp
  utils/NetworkInterfaces.cpp
  utils/Sockets.cpp
  utils/Text.cpp
)

corvel_unity_batch(corvel_runtime runtime_3
  BufferPool.cpp
  ContentWatcher.cpp
  CorvelSemaphore.cpp
  CpuLoad.cpp
  PeriodicTimer.cpp
  ReferencedBuffer.cpp
)

corvel_unity_batch(corvel_runtime runtime_4
  AsymmetricFence.cpp
  FutexSignal.cpp
  ImpairmentTable.cpp
  LogHeader.cpp
  Platform.cpp
  PoolCore.cpp
)

corvel_unity_batch(corvel_runtime runtime_5
  LogTrace.cpp
  PCapper.cpp
  PooledPacket.cpp
  ReferenceCountedObject.cpp
  SignalListener.cpp
  Stopwatch.cpp
)

corvel_unity_batch(corvel_runtime runtime_6
  utils/Base64.cpp
  utils/Chunked.cpp
  utils/Guid.cpp
  utils/ShellCommand.cpp
  utils/Time.cpp
  utils/Url.cpp
)

corvel_unity_batch(corvel_secure secure_1
  BlobPacket.cpp
  DeviceIdentity.cpp
  InstanceLock.cpp
  SecureUtils.cpp
)

corvel_unity_batch(corvel_service service_1
  ConfigurationText.cpp
  EngineCalls.cpp
  QuitSignal.cpp
  TranslationConfiguration.cpp
  TransmitSession.cpp
  VnOverrideFile.cpp
)

corvel_unity_batch(corvel_service service_2
  LinguisticsProtocol.cpp
  PcmBytesWrapper.cpp
  ProxyBufferPool.cpp
  ServiceConfiguration.cpp
)

corvel_unity_batch(corvel_timeline timeline_1
  DbUtils.cpp
  Timeline.cpp
  TimelineEvent.cpp
  TimelineQueryParameters.cpp
)

corvel_unity_batch(corvel_timeline timeline_2
  EventSigner.cpp
  TimelineEventStorage.cpp
)
