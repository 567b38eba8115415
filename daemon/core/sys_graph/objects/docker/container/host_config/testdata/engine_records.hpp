#pragma once
// Answers of a real Engine (API 1.41) to inspect requests for containers made with the host
// settings the tests look at, and to a container list request, kept as the Engine wrote them.

#include <string_view>

namespace zelkd::core::sys_graph::objects::docker::testdata {

// Memory, CPU, pids and block-I/O limits, ulimits, an on-failure restart policy, DNS, capabilities,
// security options, a json-file log configuration, bind and volume binds, a tmpfs mount, a device.
inline constexpr std::string_view kLimitsInspect = R"json({
 "Id": "48f7face31a429dce437a4d762d3a6555d33cf1a62f1ea06baed1939818dec55",
 "Created": "2026-12-14T04:27:13.251800388Z",
 "Path": "sleep",
 "Args": [
  "1000"
 ],
 "State": {
  "Status": "created",
  "Running": false,
  "Paused": false,
  "Restarting": false,
  "OOMKilled": false,
  "Dead": false,
  "Pid": 0,
  "ExitCode": 128,
  "Error": "failed to create shim task: OCI runtime create failed: runc create failed: unable to start container process: can't get final child's PID from pipe: EOF: unknown",
  "StartedAt": "0001-01-01T00:00:00Z",
  "FinishedAt": "0001-01-01T00:00:00Z"
 },
 "Image": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
 "ResolvConfPath": "/tmp/dk.W9zZ/data/containers/48f7face31a429dce437a4d762d3a6555d33cf1a62f1ea06baed1939818dec55/resolv.conf",
 "HostnamePath": "/tmp/dk.W9zZ/data/containers/48f7face31a429dce437a4d762d3a6555d33cf1a62f1ea06baed1939818dec55/hostname",
 "HostsPath": "/tmp/dk.W9zZ/data/containers/48f7face31a429dce437a4d762d3a6555d33cf1a62f1ea06baed1939818dec55/hosts",
 "LogPath": "/tmp/dk.W9zZ/data/containers/48f7face31a429dce437a4d762d3a6555d33cf1a62f1ea06baed1939818dec55/48f7face31a429dce437a4d762d3a6555d33cf1a62f1ea06baed1939818dec55-json.log",
 "Name": "/limits",
 "RestartCount": 0,
 "Driver": "overlay2",
 "Platform": "linux",
 "MountLabel": "",
 "ProcessLabel": "",
 "AppArmorProfile": "",
 "ExecIDs": null,
 "HostConfig": {
  "Binds": [
   "/tmp/dk.W9zZ/bindsrc:/data:ro",
   "zvol:/vol"
  ],
  "ContainerIDFile": "",
  "LogConfig": {
   "Type": "json-file",
   "Config": {
    "max-file": "2",
    "max-size": "1m"
   }
  },
  "NetworkMode": "none",
  "PortBindings": {},
  "RestartPolicy": {
   "Name": "on-failure",
   "MaximumRetryCount": 5
  },
  "AutoRemove": false,
  "VolumeDriver": "",
  "VolumesFrom": null,
  "CapAdd": [
   "NET_ADMIN",
   "SYS_PTRACE"
  ],
  "CapDrop": [
   "MKNOD"
  ],
  "CgroupnsMode": "private",
  "Dns": [
   "192.0.2.53",
   "192.0.2.54"
  ],
  "DnsOptions": [
   "ndots:2"
  ],
  "DnsSearch": [
   "example.test"
  ],
  "ExtraHosts": [
   "db.test:192.0.2.10"
  ],
  "GroupAdd": [
   "123"
  ],
  "IpcMode": "private",
  "Cgroup": "",
  "Links": null,
  "OomScoreAdj": -100,
  "PidMode": "",
  "Privileged": false,
  "PublishAllPorts": false,
  "ReadonlyRootfs": true,
  "SecurityOpt": [
   "no-new-privileges"
  ],
  "Tmpfs": {
   "/run": "rw,size=64k"
  },
  "UTSMode": "",
  "UsernsMode": "",
  "ShmSize": 134217728,
  "Sysctls": {
   "net.ipv4.ip_forward": "1"
  },
  "Runtime": "runc",
  "ConsoleSize": [
   0,
   0
  ],
  "Isolation": "",
  "CpuShares": 512,
  "Memory": 268435456,
  "NanoCpus": 0,
  "CgroupParent": "zelk-test.slice",
  "BlkioWeight": 0,
  "BlkioWeightDevice": [],
  "BlkioDeviceReadBps": [
   {
    "Path": "/dev/vda",
    "Rate": 1048576
   }
  ],
  "BlkioDeviceWriteBps": [
   {
    "Path": "/dev/vda",
    "Rate": 2097152
   }
  ],
  "BlkioDeviceReadIOps": [
   {
    "Path": "/dev/vda",
    "Rate": 100
   }
  ],
  "BlkioDeviceWriteIOps": [
   {
    "Path": "/dev/vda",
    "Rate": 200
   }
  ],
  "CpuPeriod": 100000,
  "CpuQuota": 50000,
  "CpuRealtimePeriod": 0,
  "CpuRealtimeRuntime": 0,
  "CpusetCpus": "0-1",
  "CpusetMems": "0",
  "Devices": [
   {
    "PathOnHost": "/dev/null",
    "PathInContainer": "/dev/mynull",
    "CgroupPermissions": "rwm"
   }
  ],
  "DeviceCgroupRules": [
   "c 1:3 mr",
   "c 1:3 mr"
  ],
  "DeviceRequests": null,
  "KernelMemory": 0,
  "KernelMemoryTCP": 0,
  "MemoryReservation": 134217728,
  "MemorySwap": 536870912,
  "MemorySwappiness": null,
  "OomKillDisable": true,
  "PidsLimit": 64,
  "Ulimits": [
   {
    "Name": "nofile",
    "Hard": 2048,
    "Soft": 1024
   },
   {
    "Name": "nproc",
    "Hard": 1024,
    "Soft": 512
   }
  ],
  "CpuCount": 0,
  "CpuPercent": 0,
  "IOMaximumIOps": 0,
  "IOMaximumBandwidth": 0,
  "Mounts": [
   {
    "Type": "tmpfs",
    "Target": "/scratch",
    "TmpfsOptions": {
     "SizeBytes": 1048576
    }
   }
  ],
  "MaskedPaths": [
   "/proc/asound",
   "/proc/acpi",
   "/proc/kcore",
   "/proc/keys",
   "/proc/latency_stats",
   "/proc/timer_list",
   "/proc/timer_stats",
   "/proc/sched_debug",
   "/proc/scsi",
   "/sys/firmware"
  ],
  "ReadonlyPaths": [
   "/proc/bus",
   "/proc/fs",
   "/proc/irq",
   "/proc/sys",
   "/proc/sysrq-trigger"
  ],
  "Init": true
 },
 "GraphDriver": {
  "Data": {
   "LowerDir": "/tmp/dk.W9zZ/data/overlay2/46001373ef4c4496a19d73b7ef8fb0a336e83db392bc02414e5cf9fa74b75ce1-init/diff:/tmp/dk.W9zZ/data/overlay2/a383119c393ffc9794b15e4f11b9580614f98f72d2555031843dad0a435af29e/diff",
   "MergedDir": "/tmp/dk.W9zZ/data/overlay2/46001373ef4c4496a19d73b7ef8fb0a336e83db392bc02414e5cf9fa74b75ce1/merged",
   "UpperDir": "/tmp/dk.W9zZ/data/overlay2/46001373ef4c4496a19d73b7ef8fb0a336e83db392bc02414e5cf9fa74b75ce1/diff",
   "WorkDir": "/tmp/dk.W9zZ/data/overlay2/46001373ef4c4496a19d73b7ef8fb0a336e83db392bc02414e5cf9fa74b75ce1/work"
  },
  "Name": "overlay2"
 },
 "Mounts": [
  {
   "Type": "bind",
   "Source": "/tmp/dk.W9zZ/bindsrc",
   "Destination": "/data",
   "Mode": "ro",
   "RW": false,
   "Propagation": "rprivate"
  },
  {
   "Type": "volume",
   "Name": "zvol",
   "Source": "/tmp/dk.W9zZ/data/volumes/zvol/_data",
   "Destination": "/vol",
   "Driver": "local",
   "Mode": "z",
   "RW": true,
   "Propagation": ""
  },
  {
   "Type": "tmpfs",
   "Source": "",
   "Destination": "/scratch",
   "Mode": "",
   "RW": true,
   "Propagation": ""
  }
 ],
 "Config": {
  "Hostname": "48f7face31a4",
  "Domainname": "",
  "User": "",
  "AttachStdin": false,
  "AttachStdout": true,
  "AttachStderr": true,
  "Tty": false,
  "OpenStdin": false,
  "StdinOnce": false,
  "Env": [
   "FOO=bar"
  ],
  "Cmd": [
   "sleep",
   "1000"
  ],
  "Image": "zbox:1",
  "Volumes": null,
  "WorkingDir": "",
  "Entrypoint": null,
  "OnBuild": null,
  "Labels": {
   "app": "test"
  }
 },
 "NetworkSettings": {
  "Bridge": "",
  "SandboxID": "0d691d6384f1fe992a9c13ed1138f1d667215b203763648f93afe3f77fb3b2aa",
  "HairpinMode": false,
  "LinkLocalIPv6Address": "",
  "LinkLocalIPv6PrefixLen": 0,
  "Ports": {},
  "SandboxKey": "/tmp/dk.W9zZ/exec/netns/0d691d6384f1",
  "SecondaryIPAddresses": null,
  "SecondaryIPv6Addresses": null,
  "EndpointID": "",
  "Gateway": "",
  "GlobalIPv6Address": "",
  "GlobalIPv6PrefixLen": 0,
  "IPAddress": "",
  "IPPrefixLen": 0,
  "IPv6Gateway": "",
  "MacAddress": "",
  "Networks": {
   "none": {
    "IPAMConfig": null,
    "Links": null,
    "Aliases": null,
    "NetworkID": "c6cb484515e1262d1a159c7e63975a6cc28744d2054a340d0191fd5625064db3",
    "EndpointID": "",
    "Gateway": "",
    "IPAddress": "",
    "IPPrefixLen": 0,
    "IPv6Gateway": "",
    "GlobalIPv6Address": "",
    "GlobalIPv6PrefixLen": 0,
    "MacAddress": "",
    "DriverOpts": null
   }
  }
 }
})json";

// Privileged, removed on exit, no logging, host PID and UTS namespaces, volumes from another
// container, nano CPUs, swappiness, a console size.
inline constexpr std::string_view kLooseInspect = R"json({
 "Id": "b29edee34e20fc627c392d3e02fac1aa2b24267d2694da117efbde209beab5ba",
 "Created": "2026-12-14T04:27:38.797041709Z",
 "Path": "sleep",
 "Args": [
  "1000"
 ],
 "State": {
  "Status": "created",
  "Running": false,
  "Paused": false,
  "Restarting": false,
  "OOMKilled": false,
  "Dead": false,
  "Pid": 0,
  "ExitCode": 0,
  "Error": "",
  "StartedAt": "0001-01-01T00:00:00Z",
  "FinishedAt": "0001-01-01T00:00:00Z"
 },
 "Image": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
 "ResolvConfPath": "",
 "HostnamePath": "",
 "HostsPath": "",
 "LogPath": "",
 "Name": "/loose",
 "RestartCount": 0,
 "Driver": "overlay2",
 "Platform": "linux",
 "MountLabel": "",
 "ProcessLabel": "",
 "AppArmorProfile": "",
 "ExecIDs": null,
 "HostConfig": {
  "Binds": null,
  "ContainerIDFile": "",
  "LogConfig": {
   "Type": "none",
   "Config": {}
  },
  "NetworkMode": "none",
  "PortBindings": null,
  "RestartPolicy": {
   "Name": "no",
   "MaximumRetryCount": 0
  },
  "AutoRemove": true,
  "VolumeDriver": "",
  "VolumesFrom": [
   "vsrc:ro"
  ],
  "CapAdd": null,
  "CapDrop": null,
  "CgroupnsMode": "host",
  "Dns": null,
  "DnsOptions": null,
  "DnsSearch": null,
  "ExtraHosts": null,
  "GroupAdd": null,
  "IpcMode": "shareable",
  "Cgroup": "",
  "Links": null,
  "OomScoreAdj": 0,
  "PidMode": "host",
  "Privileged": true,
  "PublishAllPorts": false,
  "ReadonlyRootfs": false,
  "SecurityOpt": [
   "label=disable"
  ],
  "UTSMode": "host",
  "UsernsMode": "",
  "ShmSize": 67108864,
  "Runtime": "runc",
  "ConsoleSize": [
   24,
   80
  ],
  "Isolation": "",
  "CpuShares": 0,
  "Memory": 0,
  "NanoCpus": 1500000000,
  "CgroupParent": "",
  "BlkioWeight": 0,
  "BlkioWeightDevice": null,
  "BlkioDeviceReadBps": null,
  "BlkioDeviceWriteBps": null,
  "BlkioDeviceReadIOps": null,
  "BlkioDeviceWriteIOps": null,
  "CpuPeriod": 0,
  "CpuQuota": 0,
  "CpuRealtimePeriod": 0,
  "CpuRealtimeRuntime": 0,
  "CpusetCpus": "",
  "CpusetMems": "",
  "Devices": null,
  "DeviceCgroupRules": null,
  "DeviceRequests": null,
  "KernelMemory": 0,
  "KernelMemoryTCP": 1048576,
  "MemoryReservation": 0,
  "MemorySwap": 0,
  "MemorySwappiness": 10,
  "OomKillDisable": false,
  "PidsLimit": null,
  "Ulimits": null,
  "CpuCount": 0,
  "CpuPercent": 0,
  "IOMaximumIOps": 0,
  "IOMaximumBandwidth": 0,
  "MaskedPaths": null,
  "ReadonlyPaths": null
 },
 "GraphDriver": {
  "Data": {
   "LowerDir": "/tmp/dk.W9zZ/data/overlay2/0ea926f5d677cbd92b778770b2f4441d72dc7ea5c7ef422a6494d4aba4095094-init/diff:/tmp/dk.W9zZ/data/overlay2/a383119c393ffc9794b15e4f11b9580614f98f72d2555031843dad0a435af29e/diff",
   "MergedDir": "/tmp/dk.W9zZ/data/overlay2/0ea926f5d677cbd92b778770b2f4441d72dc7ea5c7ef422a6494d4aba4095094/merged",
   "UpperDir": "/tmp/dk.W9zZ/data/overlay2/0ea926f5d677cbd92b778770b2f4441d72dc7ea5c7ef422a6494d4aba4095094/diff",
   "WorkDir": "/tmp/dk.W9zZ/data/overlay2/0ea926f5d677cbd92b778770b2f4441d72dc7ea5c7ef422a6494d4aba4095094/work"
  },
  "Name": "overlay2"
 },
 "Mounts": [
  {
   "Type": "volume",
   "Name": "zvol",
   "Source": "/tmp/dk.W9zZ/data/volumes/zvol/_data",
   "Destination": "/vol",
   "Driver": "local",
   "Mode": "",
   "RW": false,
   "Propagation": ""
  }
 ],
 "Config": {
  "Hostname": "b29edee34e20",
  "Domainname": "",
  "User": "",
  "AttachStdin": false,
  "AttachStdout": false,
  "AttachStderr": false,
  "Tty": false,
  "OpenStdin": false,
  "StdinOnce": false,
  "Env": null,
  "Cmd": [
   "sleep",
   "1000"
  ],
  "Image": "zbox:1",
  "Volumes": null,
  "WorkingDir": "",
  "Entrypoint": null,
  "OnBuild": null,
  "Labels": {}
 },
 "NetworkSettings": {
  "Bridge": "",
  "SandboxID": "",
  "HairpinMode": false,
  "LinkLocalIPv6Address": "",
  "LinkLocalIPv6PrefixLen": 0,
  "Ports": {},
  "SandboxKey": "",
  "SecondaryIPAddresses": null,
  "SecondaryIPv6Addresses": null,
  "EndpointID": "",
  "Gateway": "",
  "GlobalIPv6Address": "",
  "GlobalIPv6PrefixLen": 0,
  "IPAddress": "",
  "IPPrefixLen": 0,
  "IPv6Gateway": "",
  "MacAddress": "",
  "Networks": {
   "none": {
    "IPAMConfig": null,
    "Links": null,
    "Aliases": null,
    "NetworkID": "",
    "EndpointID": "",
    "Gateway": "",
    "IPAddress": "",
    "IPPrefixLen": 0,
    "IPv6Gateway": "",
    "GlobalIPv6Address": "",
    "GlobalIPv6PrefixLen": 0,
    "MacAddress": "",
    "DriverOpts": null
   }
  }
 }
})json";

// Device requests, port bindings (one port with two bindings, one with null), publish-all.
inline constexpr std::string_view kDevreqInspect = R"json({
 "Id": "c6789fd137deb4e3dc4a75b93465a40115c6f50280bee2b1151e2fca71b49b44",
 "Created": "2026-12-14T04:27:47.719740408Z",
 "Path": "sleep",
 "Args": [
  "1000"
 ],
 "State": {
  "Status": "created",
  "Running": false,
  "Paused": false,
  "Restarting": false,
  "OOMKilled": false,
  "Dead": false,
  "Pid": 0,
  "ExitCode": 0,
  "Error": "",
  "StartedAt": "0001-01-01T00:00:00Z",
  "FinishedAt": "0001-01-01T00:00:00Z"
 },
 "Image": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
 "ResolvConfPath": "",
 "HostnamePath": "",
 "HostsPath": "",
 "LogPath": "",
 "Name": "/devreq",
 "RestartCount": 0,
 "Driver": "overlay2",
 "Platform": "linux",
 "MountLabel": "",
 "ProcessLabel": "",
 "AppArmorProfile": "",
 "ExecIDs": null,
 "HostConfig": {
  "Binds": null,
  "ContainerIDFile": "",
  "LogConfig": {
   "Type": "json-file",
   "Config": {}
  },
  "NetworkMode": "none",
  "PortBindings": {
   "53/udp": null,
   "80/tcp": [
    {
     "HostIp": "127.0.0.1",
     "HostPort": "8080"
    },
    {
     "HostIp": "::1",
     "HostPort": "8081"
    }
   ]
  },
  "RestartPolicy": {
   "Name": "unless-stopped",
   "MaximumRetryCount": 0
  },
  "AutoRemove": false,
  "VolumeDriver": "",
  "VolumesFrom": null,
  "CapAdd": null,
  "CapDrop": null,
  "CgroupnsMode": "host",
  "Dns": null,
  "DnsOptions": null,
  "DnsSearch": null,
  "ExtraHosts": null,
  "GroupAdd": null,
  "IpcMode": "private",
  "Cgroup": "",
  "Links": null,
  "OomScoreAdj": 0,
  "PidMode": "",
  "Privileged": false,
  "PublishAllPorts": true,
  "ReadonlyRootfs": false,
  "SecurityOpt": null,
  "UTSMode": "",
  "UsernsMode": "host",
  "ShmSize": 67108864,
  "Runtime": "runc",
  "ConsoleSize": [
   0,
   0
  ],
  "Isolation": "",
  "CpuShares": 0,
  "Memory": 0,
  "NanoCpus": 0,
  "CgroupParent": "",
  "BlkioWeight": 0,
  "BlkioWeightDevice": null,
  "BlkioDeviceReadBps": null,
  "BlkioDeviceWriteBps": null,
  "BlkioDeviceReadIOps": null,
  "BlkioDeviceWriteIOps": null,
  "CpuPeriod": 0,
  "CpuQuota": 0,
  "CpuRealtimePeriod": 0,
  "CpuRealtimeRuntime": 0,
  "CpusetCpus": "",
  "CpusetMems": "",
  "Devices": null,
  "DeviceCgroupRules": null,
  "DeviceRequests": [
   {
    "Driver": "nvidia",
    "Count": -1,
    "DeviceIDs": [],
    "Capabilities": [
     [
      "gpu",
      "compute"
     ],
     []
    ],
    "Options": {
     "mode": "x"
    }
   },
   {
    "Driver": "",
    "Count": 2,
    "DeviceIDs": [
     "0",
     "0"
    ],
    "Capabilities": [],
    "Options": {}
   }
  ],
  "KernelMemory": 0,
  "KernelMemoryTCP": 0,
  "MemoryReservation": 0,
  "MemorySwap": 0,
  "MemorySwappiness": null,
  "OomKillDisable": false,
  "PidsLimit": null,
  "Ulimits": null,
  "CpuCount": 0,
  "CpuPercent": 0,
  "IOMaximumIOps": 0,
  "IOMaximumBandwidth": 0,
  "MaskedPaths": [
   "/proc/asound",
   "/proc/acpi",
   "/proc/kcore",
   "/proc/keys",
   "/proc/latency_stats",
   "/proc/timer_list",
   "/proc/timer_stats",
   "/proc/sched_debug",
   "/proc/scsi",
   "/sys/firmware"
  ],
  "ReadonlyPaths": [
   "/proc/bus",
   "/proc/fs",
   "/proc/irq",
   "/proc/sys",
   "/proc/sysrq-trigger"
  ]
 },
 "GraphDriver": {
  "Data": {
   "LowerDir": "/tmp/dk.W9zZ/data/overlay2/37569c4af3b50074597392a60bbfcd465e3a29b560404900fe535d25dd99a440-init/diff:/tmp/dk.W9zZ/data/overlay2/a383119c393ffc9794b15e4f11b9580614f98f72d2555031843dad0a435af29e/diff",
   "MergedDir": "/tmp/dk.W9zZ/data/overlay2/37569c4af3b50074597392a60bbfcd465e3a29b560404900fe535d25dd99a440/merged",
   "UpperDir": "/tmp/dk.W9zZ/data/overlay2/37569c4af3b50074597392a60bbfcd465e3a29b560404900fe535d25dd99a440/diff",
   "WorkDir": "/tmp/dk.W9zZ/data/overlay2/37569c4af3b50074597392a60bbfcd465e3a29b560404900fe535d25dd99a440/work"
  },
  "Name": "overlay2"
 },
 "Mounts": [],
 "Config": {
  "Hostname": "c6789fd137de",
  "Domainname": "",
  "User": "",
  "AttachStdin": false,
  "AttachStdout": false,
  "AttachStderr": false,
  "ExposedPorts": {
   "53/udp": {},
   "80/tcp": {}
  },
  "Tty": false,
  "OpenStdin": false,
  "StdinOnce": false,
  "Env": null,
  "Cmd": [
   "sleep",
   "1000"
  ],
  "Image": "zbox:1",
  "Volumes": null,
  "WorkingDir": "",
  "Entrypoint": null,
  "OnBuild": null,
  "Labels": {}
 },
 "NetworkSettings": {
  "Bridge": "",
  "SandboxID": "",
  "HairpinMode": false,
  "LinkLocalIPv6Address": "",
  "LinkLocalIPv6PrefixLen": 0,
  "Ports": {},
  "SandboxKey": "",
  "SecondaryIPAddresses": null,
  "SecondaryIPv6Addresses": null,
  "EndpointID": "",
  "Gateway": "",
  "GlobalIPv6Address": "",
  "GlobalIPv6PrefixLen": 0,
  "IPAddress": "",
  "IPPrefixLen": 0,
  "IPv6Gateway": "",
  "MacAddress": "",
  "Networks": {
   "none": {
    "IPAMConfig": null,
    "Links": null,
    "Aliases": null,
    "NetworkID": "",
    "EndpointID": "",
    "Gateway": "",
    "IPAddress": "",
    "IPPrefixLen": 0,
    "IPv6Gateway": "",
    "GlobalIPv6Address": "",
    "GlobalIPv6PrefixLen": 0,
    "MacAddress": "",
    "DriverOpts": null
   }
  }
 }
})json";

// Bind, volume and tmpfs mount specifications.
inline constexpr std::string_view kMountsInspect = R"json({
 "Id": "4ac6c1973e925110b49b096f1e295bce76f6f490460e8fa15282bae17ab494d3",
 "Created": "2026-12-14T04:27:55.0332061Z",
 "Path": "sleep",
 "Args": [
  "1"
 ],
 "State": {
  "Status": "created",
  "Running": false,
  "Paused": false,
  "Restarting": false,
  "OOMKilled": false,
  "Dead": false,
  "Pid": 0,
  "ExitCode": 0,
  "Error": "",
  "StartedAt": "0001-01-01T00:00:00Z",
  "FinishedAt": "0001-01-01T00:00:00Z"
 },
 "Image": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
 "ResolvConfPath": "",
 "HostnamePath": "",
 "HostsPath": "",
 "LogPath": "",
 "Name": "/mounts",
 "RestartCount": 0,
 "Driver": "overlay2",
 "Platform": "linux",
 "MountLabel": "",
 "ProcessLabel": "",
 "AppArmorProfile": "",
 "ExecIDs": null,
 "HostConfig": {
  "Binds": null,
  "ContainerIDFile": "",
  "LogConfig": {
   "Type": "json-file",
   "Config": {}
  },
  "NetworkMode": "none",
  "PortBindings": {},
  "RestartPolicy": {
   "Name": "no",
   "MaximumRetryCount": 0
  },
  "AutoRemove": false,
  "VolumeDriver": "",
  "VolumesFrom": null,
  "CapAdd": null,
  "CapDrop": null,
  "CgroupnsMode": "host",
  "Dns": [],
  "DnsOptions": [],
  "DnsSearch": [],
  "ExtraHosts": null,
  "GroupAdd": null,
  "IpcMode": "private",
  "Cgroup": "",
  "Links": null,
  "OomScoreAdj": 0,
  "PidMode": "",
  "Privileged": false,
  "PublishAllPorts": false,
  "ReadonlyRootfs": false,
  "SecurityOpt": null,
  "UTSMode": "",
  "UsernsMode": "",
  "ShmSize": 67108864,
  "Runtime": "runc",
  "ConsoleSize": [
   0,
   0
  ],
  "Isolation": "",
  "CpuShares": 0,
  "Memory": 0,
  "NanoCpus": 0,
  "CgroupParent": "",
  "BlkioWeight": 0,
  "BlkioWeightDevice": [],
  "BlkioDeviceReadBps": null,
  "BlkioDeviceWriteBps": null,
  "BlkioDeviceReadIOps": null,
  "BlkioDeviceWriteIOps": null,
  "CpuPeriod": 0,
  "CpuQuota": 0,
  "CpuRealtimePeriod": 0,
  "CpuRealtimeRuntime": 0,
  "CpusetCpus": "",
  "CpusetMems": "",
  "Devices": [],
  "DeviceCgroupRules": null,
  "DeviceRequests": null,
  "KernelMemory": 0,
  "KernelMemoryTCP": 0,
  "MemoryReservation": 0,
  "MemorySwap": 0,
  "MemorySwappiness": null,
  "OomKillDisable": false,
  "PidsLimit": null,
  "Ulimits": null,
  "CpuCount": 0,
  "CpuPercent": 0,
  "IOMaximumIOps": 0,
  "IOMaximumBandwidth": 0,
  "Mounts": [
   {
    "Type": "bind",
    "Source": "/tmp/dk.W9zZ/bindsrc",
    "Target": "/data",
    "ReadOnly": true,
    "BindOptions": {
     "Propagation": "rslave"
    }
   },
   {
    "Type": "volume",
    "Source": "zvol",
    "Target": "/vol",
    "VolumeOptions": {
     "NoCopy": true,
     "Labels": {
      "tier": "hot"
     },
     "DriverConfig": {}
    }
   },
   {
    "Type": "tmpfs",
    "Target": "/scratch",
    "TmpfsOptions": {
     "SizeBytes": 1048576,
     "Mode": 1016
    }
   }
  ],
  "MaskedPaths": [
   "/proc/asound",
   "/proc/acpi",
   "/proc/kcore",
   "/proc/keys",
   "/proc/latency_stats",
   "/proc/timer_list",
   "/proc/timer_stats",
   "/proc/sched_debug",
   "/proc/scsi",
   "/sys/firmware"
  ],
  "ReadonlyPaths": [
   "/proc/bus",
   "/proc/fs",
   "/proc/irq",
   "/proc/sys",
   "/proc/sysrq-trigger"
  ]
 },
 "GraphDriver": {
  "Data": {
   "LowerDir": "/tmp/dk.W9zZ/data/overlay2/f7bef3ed23120eb3c01ecd0954938472c29e8509e16818134324f87f1cc3bfad-init/diff:/tmp/dk.W9zZ/data/overlay2/a383119c393ffc9794b15e4f11b9580614f98f72d2555031843dad0a435af29e/diff",
   "MergedDir": "/tmp/dk.W9zZ/data/overlay2/f7bef3ed23120eb3c01ecd0954938472c29e8509e16818134324f87f1cc3bfad/merged",
   "UpperDir": "/tmp/dk.W9zZ/data/overlay2/f7bef3ed23120eb3c01ecd0954938472c29e8509e16818134324f87f1cc3bfad/diff",
   "WorkDir": "/tmp/dk.W9zZ/data/overlay2/f7bef3ed23120eb3c01ecd0954938472c29e8509e16818134324f87f1cc3bfad/work"
  },
  "Name": "overlay2"
 },
 "Mounts": [
  {
   "Type": "bind",
   "Source": "/tmp/dk.W9zZ/bindsrc",
   "Destination": "/data",
   "Mode": "",
   "RW": false,
   "Propagation": "rslave"
  },
  {
   "Type": "volume",
   "Name": "zvol",
   "Source": "/tmp/dk.W9zZ/data/volumes/zvol/_data",
   "Destination": "/vol",
   "Driver": "local",
   "Mode": "z",
   "RW": true,
   "Propagation": ""
  },
  {
   "Type": "tmpfs",
   "Source": "",
   "Destination": "/scratch",
   "Mode": "",
   "RW": true,
   "Propagation": ""
  }
 ],
 "Config": {
  "Hostname": "4ac6c1973e92",
  "Domainname": "",
  "User": "",
  "AttachStdin": false,
  "AttachStdout": true,
  "AttachStderr": true,
  "Tty": false,
  "OpenStdin": false,
  "StdinOnce": false,
  "Env": null,
  "Cmd": [
   "sleep",
   "1"
  ],
  "Image": "zbox:1",
  "Volumes": null,
  "WorkingDir": "",
  "Entrypoint": null,
  "OnBuild": null,
  "Labels": {}
 },
 "NetworkSettings": {
  "Bridge": "",
  "SandboxID": "",
  "HairpinMode": false,
  "LinkLocalIPv6Address": "",
  "LinkLocalIPv6PrefixLen": 0,
  "Ports": {},
  "SandboxKey": "",
  "SecondaryIPAddresses": null,
  "SecondaryIPv6Addresses": null,
  "EndpointID": "",
  "Gateway": "",
  "GlobalIPv6Address": "",
  "GlobalIPv6PrefixLen": 0,
  "IPAddress": "",
  "IPPrefixLen": 0,
  "IPv6Gateway": "",
  "MacAddress": "",
  "Networks": {
   "none": {
    "IPAMConfig": null,
    "Links": null,
    "Aliases": null,
    "NetworkID": "",
    "EndpointID": "",
    "Gateway": "",
    "IPAddress": "",
    "IPPrefixLen": 0,
    "IPv6Gateway": "",
    "GlobalIPv6Address": "",
    "GlobalIPv6PrefixLen": 0,
    "MacAddress": "",
    "DriverOpts": null
   }
  }
 }
})json";

// The container list of the same Engine: the four above, one made with no settings and the source
// of `loose`'s volumes.
inline constexpr std::string_view kList = R"json([
 {
  "Id": "4ac6c1973e925110b49b096f1e295bce76f6f490460e8fa15282bae17ab494d3",
  "Names": [
   "/mounts"
  ],
  "Image": "zbox:1",
  "ImageID": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
  "Command": "sleep 1",
  "Created": 1797222475,
  "Ports": [],
  "Labels": {},
  "State": "created",
  "Status": "Created",
  "HostConfig": {
   "NetworkMode": "none"
  },
  "NetworkSettings": {
   "Networks": {
    "none": {
     "IPAMConfig": null,
     "Links": null,
     "Aliases": null,
     "NetworkID": "",
     "EndpointID": "",
     "Gateway": "",
     "IPAddress": "",
     "IPPrefixLen": 0,
     "IPv6Gateway": "",
     "GlobalIPv6Address": "",
     "GlobalIPv6PrefixLen": 0,
     "MacAddress": "",
     "DriverOpts": null
    }
   }
  },
  "Mounts": [
   {
    "Type": "bind",
    "Source": "/tmp/dk.W9zZ/bindsrc",
    "Destination": "/data",
    "Mode": "",
    "RW": false,
    "Propagation": "rslave"
   },
   {
    "Type": "tmpfs",
    "Source": "",
    "Destination": "/scratch",
    "Mode": "",
    "RW": true,
    "Propagation": ""
   },
   {
    "Type": "volume",
    "Name": "zvol",
    "Source": "/tmp/dk.W9zZ/data/volumes/zvol/_data",
    "Destination": "/vol",
    "Driver": "local",
    "Mode": "z",
    "RW": true,
    "Propagation": ""
   }
  ]
 },
 {
  "Id": "c6789fd137deb4e3dc4a75b93465a40115c6f50280bee2b1151e2fca71b49b44",
  "Names": [
   "/devreq"
  ],
  "Image": "zbox:1",
  "ImageID": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
  "Command": "sleep 1000",
  "Created": 1797222467,
  "Ports": [],
  "Labels": {},
  "State": "created",
  "Status": "Created",
  "HostConfig": {
   "NetworkMode": "none"
  },
  "NetworkSettings": {
   "Networks": {
    "none": {
     "IPAMConfig": null,
     "Links": null,
     "Aliases": null,
     "NetworkID": "",
     "EndpointID": "",
     "Gateway": "",
     "IPAddress": "",
     "IPPrefixLen": 0,
     "IPv6Gateway": "",
     "GlobalIPv6Address": "",
     "GlobalIPv6PrefixLen": 0,
     "MacAddress": "",
     "DriverOpts": null
    }
   }
  },
  "Mounts": []
 },
 {
  "Id": "b29edee34e20fc627c392d3e02fac1aa2b24267d2694da117efbde209beab5ba",
  "Names": [
   "/loose"
  ],
  "Image": "zbox:1",
  "ImageID": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
  "Command": "sleep 1000",
  "Created": 1797222458,
  "Ports": [],
  "Labels": {},
  "State": "created",
  "Status": "Created",
  "HostConfig": {
   "NetworkMode": "none"
  },
  "NetworkSettings": {
   "Networks": {
    "none": {
     "IPAMConfig": null,
     "Links": null,
     "Aliases": null,
     "NetworkID": "",
     "EndpointID": "",
     "Gateway": "",
     "IPAddress": "",
     "IPPrefixLen": 0,
     "IPv6Gateway": "",
     "GlobalIPv6Address": "",
     "GlobalIPv6PrefixLen": 0,
     "MacAddress": "",
     "DriverOpts": null
    }
   }
  },
  "Mounts": [
   {
    "Type": "volume",
    "Name": "zvol",
    "Source": "/tmp/dk.W9zZ/data/volumes/zvol/_data",
    "Destination": "/vol",
    "Driver": "local",
    "Mode": "",
    "RW": false,
    "Propagation": ""
   }
  ]
 },
 {
  "Id": "a24349900dc9c40926dc33422bc99ca252a565295021eef42d731a6c7fbc7bf4",
  "Names": [
   "/vsrc"
  ],
  "Image": "zbox:1",
  "ImageID": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
  "Command": "true",
  "Created": 1797222449,
  "Ports": [],
  "Labels": {},
  "State": "created",
  "Status": "Created",
  "HostConfig": {
   "NetworkMode": "none"
  },
  "NetworkSettings": {
   "Networks": {
    "none": {
     "IPAMConfig": null,
     "Links": null,
     "Aliases": null,
     "NetworkID": "",
     "EndpointID": "",
     "Gateway": "",
     "IPAddress": "",
     "IPPrefixLen": 0,
     "IPv6Gateway": "",
     "GlobalIPv6Address": "",
     "GlobalIPv6PrefixLen": 0,
     "MacAddress": "",
     "DriverOpts": null
    }
   }
  },
  "Mounts": [
   {
    "Type": "volume",
    "Name": "zvol",
    "Source": "/tmp/dk.W9zZ/data/volumes/zvol/_data",
    "Destination": "/vol",
    "Driver": "local",
    "Mode": "z",
    "RW": true,
    "Propagation": ""
   }
  ]
 },
 {
  "Id": "16635110cfe715d9b62186f326be30de5a3a78257e5b1ad2dffef9cdcd43d9aa",
  "Names": [
   "/plain"
  ],
  "Image": "zbox:1",
  "ImageID": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
  "Command": "sleep 1000",
  "Created": 1797222434,
  "Ports": [],
  "Labels": {},
  "State": "created",
  "Status": "Created",
  "HostConfig": {
   "NetworkMode": "none"
  },
  "NetworkSettings": {
   "Networks": {
    "none": {
     "IPAMConfig": null,
     "Links": null,
     "Aliases": null,
     "NetworkID": "",
     "EndpointID": "",
     "Gateway": "",
     "IPAddress": "",
     "IPPrefixLen": 0,
     "IPv6Gateway": "",
     "GlobalIPv6Address": "",
     "GlobalIPv6PrefixLen": 0,
     "MacAddress": "",
     "DriverOpts": null
    }
   }
  },
  "Mounts": []
 },
 {
  "Id": "48f7face31a429dce437a4d762d3a6555d33cf1a62f1ea06baed1939818dec55",
  "Names": [
   "/limits"
  ],
  "Image": "zbox:1",
  "ImageID": "sha256:aacb13a1ab3f89a94f3267ec9ecc6fef4e260c1ce35654470d5d21b10f0cb7be",
  "Command": "sleep 1000",
  "Created": 1797222433,
  "Ports": [],
  "Labels": {
   "app": "test"
  },
  "State": "created",
  "Status": "Created",
  "HostConfig": {
   "NetworkMode": "none"
  },
  "NetworkSettings": {
   "Networks": {
    "none": {
     "IPAMConfig": null,
     "Links": null,
     "Aliases": null,
     "NetworkID": "c6cb484515e1262d1a159c7e63975a6cc28744d2054a340d0191fd5625064db3",
     "EndpointID": "e3ee1230edee0bdd3ef64d321cf883fa9e667171b5d81695a805f1b4002852d1",
     "Gateway": "",
     "IPAddress": "",
     "IPPrefixLen": 0,
     "IPv6Gateway": "",
     "GlobalIPv6Address": "",
     "GlobalIPv6PrefixLen": 0,
     "MacAddress": "",
     "DriverOpts": null
    }
   }
  },
  "Mounts": [
   {
    "Type": "volume",
    "Name": "zvol",
    "Source": "/tmp/dk.W9zZ/data/volumes/zvol/_data",
    "Destination": "/vol",
    "Driver": "local",
    "Mode": "z",
    "RW": true,
    "Propagation": ""
   },
   {
    "Type": "bind",
    "Source": "/tmp/dk.W9zZ/bindsrc",
    "Destination": "/data",
    "Mode": "ro",
    "RW": false,
    "Propagation": "rprivate"
   },
   {
    "Type": "tmpfs",
    "Source": "",
    "Destination": "/scratch",
    "Mode": "",
    "RW": true,
    "Propagation": ""
   }
  ]
 }
])json";

}  // namespace zelkd::core::sys_graph::objects::docker::testdata
