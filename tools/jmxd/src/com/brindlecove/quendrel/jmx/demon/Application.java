package com.brindlecove.quendrel.jmx.demon;

import com.sun.tools.attach.VirtualMachine;
import com.sun.tools.attach.VirtualMachineDescriptor;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanServerConnection;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.remote.JMXConnector;
import javax.management.remote.JMXConnectorFactory;
import javax.management.remote.JMXServiceURL;

/**
 * The stand-in JMX daemon: connects to the agent's port, identifies itself,
 * reads the configured attributes on each command's interval and sends them
 * back, answers bean-list requests and ends when told to stop.
 */
public final class Application {
    static final int PORT_MSG_IDENTIFY = 0x11111111;
    static final int PORT_MSG_JMX_CONFIG = 0x11111112;
    static final int PORT_MSG_JMX_VALUES = 0x11111113;
    static final int PORT_MSG_BEAN_LIST_REQUEST = 0x11111114;
    static final int PORT_MSG_BEAN_LIST = 0x11111115;
    static final int PORT_MSG_STOP = 0x11111116;
    static final int MAX_PAYLOAD = 16 * 1024 * 1024;
    static final String DEFAULT_SOCKET = "/opt/varnik/port";

    /** One configured command. */
    static final class Command {
        String name = "";
        long groupid;
        long intervalMs;
        String process = "";
        String object = "";
        String attribute = "";
        String subattribute;
        long nextDue;
    }

    /** One JVM the daemon reads from: its own, or another of its user through the Attach API. */
    static final class Target {
        final long pid;
        final String displayName;
        final MBeanServerConnection connection;

        Target(long pid, String displayName, MBeanServerConnection connection) {
            this.pid = pid;
            this.displayName = displayName;
            this.connection = connection;
        }
    }

    private final SocketChannel channel;
    private List<Command> commands = new ArrayList<>();
    private final Map<String, JMXConnector> attached = new HashMap<>();
    /** JVMs whose attach failed: each costs the attach time-out, so it is tried once. */
    private final Set<String> refused = new HashSet<>();
    private final long ownPid = ProcessHandle.current().pid();
    private final String ownName = System.getProperty("sun.java.command", "varnikjmxd");

    private Application(SocketChannel channel) {
        this.channel = channel;
    }

    public static void main(String[] args) throws Exception {
        SocketAddress address = UnixDomainSocketAddress.of(DEFAULT_SOCKET);
        for (String arg : args) {
            if (arg.startsWith("-port=")) address = new InetSocketAddress("127.0.0.1", Integer.parseInt(arg.substring(6)));
            else if (arg.startsWith("-socket=")) address = UnixDomainSocketAddress.of(arg.substring(8));
        }
        try (SocketChannel channel = SocketChannel.open(address)) {
            new Application(channel).run();
        }
        System.exit(0);
    }

    private void run() throws IOException {
        String user = System.getProperty("user.name");
        send(PORT_MSG_IDENTIFY, "{\"clientname\": \"JMX Client\", \"user\": " + Json.quote(user) + ", \"pid\": \""
                + ownPid + "\"}");
        channel.configureBlocking(false);
        try (Selector selector = Selector.open()) {
            channel.register(selector, SelectionKey.OP_READ);
            ByteBuffer header = ByteBuffer.allocate(8);
            ByteBuffer payload = null;
            int id = 0;
            while (true) {
                selector.select(Math.max(1, untilNextDue()));
                selector.selectedKeys().clear();
                while (true) {
                    ByteBuffer target = payload != null ? payload : header;
                    int got = channel.read(target);
                    if (got < 0) return;
                    if (target.hasRemaining()) break;
                    if (payload == null) {
                        header.flip();
                        int length = header.getInt();
                        id = header.getInt();
                        header.clear();
                        if (length < 0 || length > MAX_PAYLOAD) return;
                        payload = ByteBuffer.allocate(length);
                        if (length > 0) continue;
                    }
                    if (!handle(id, payload.array())) return;
                    payload = null;
                }
                sendDueValues();
            }
        }
    }

    private long untilNextDue() {
        long now = System.currentTimeMillis();
        long next = Long.MAX_VALUE;
        for (Command c : commands) next = Math.min(next, c.nextDue);
        return next == Long.MAX_VALUE ? 60000 : Math.max(0, next - now);
    }

    /** False when the daemon must end. */
    private boolean handle(int id, byte[] payload) throws IOException {
        switch (id) {
            case PORT_MSG_JMX_CONFIG:
                commands = parseCommands(textOf(payload));
                return true;
            case PORT_MSG_BEAN_LIST_REQUEST:
                send(PORT_MSG_BEAN_LIST, beanList());
                return true;
            case PORT_MSG_STOP:
                return false;
            default:
                return true;
        }
    }

    private static String textOf(byte[] payload) {
        int end = 0;
        while (end < payload.length && payload[end] != 0) end++;
        return new String(payload, 0, end, StandardCharsets.UTF_8);
    }

    private static String member(Map<?, ?> map, String key) {
        Object v = map.get(key);
        if (v == null) return null;
        if (v instanceof Double) return String.valueOf(((Double) v).longValue());
        return v.toString();
    }

    private static List<Command> parseCommands(String text) {
        List<Command> list = new ArrayList<>();
        Object doc = Json.parse(text);
        if (!(doc instanceof Map)) return list;
        Object array = ((Map<?, ?>) doc).get("commands");
        if (!(array instanceof List)) return list;
        long now = System.currentTimeMillis();
        for (Object o : (List<?>) array) {
            if (!(o instanceof Map)) continue;
            Map<?, ?> m = (Map<?, ?>) o;
            Command c = new Command();
            c.name = String.valueOf(member(m, "name"));
            c.groupid = parseLong(member(m, "groupid"));
            long interval = parseLong(member(m, "interval"));
            c.intervalMs = (interval > 0 ? interval : 60) * 1000;
            c.process = String.valueOf(member(m, "process"));
            c.object = String.valueOf(member(m, "object"));
            c.attribute = String.valueOf(member(m, "attribute"));
            c.subattribute = member(m, "subattribute");
            c.nextDue = now;
            list.add(c);
        }
        return list;
    }

    private static long parseLong(String s) {
        try {
            return s == null ? 0 : Long.parseLong(s.trim());
        } catch (NumberFormatException e) {
            return 0;
        }
    }

    private void sendDueValues() throws IOException {
        long now = System.currentTimeMillis();
        StringBuilder values = new StringBuilder("[");
        for (Command c : commands) {
            if (c.nextDue > now) continue;
            c.nextDue = now + c.intervalMs;
            if (values.length() > 1) values.append(',');
            values.append(readValue(c, now));
        }
        if (values.length() > 1) send(PORT_MSG_JMX_VALUES, values.append(']').toString());
    }

    private String readValue(Command c, long now) {
        String output;
        int errorCode = 0;
        long pid = ownPid;
        String vmName = ownName;
        try {
            Target t = targetFor(c.process);
            pid = t.pid;
            vmName = t.displayName;
            Object value = t.connection.getAttribute(new ObjectName(c.object), c.attribute);
            if (c.subattribute != null && value instanceof CompositeData) value = ((CompositeData) value).get(c.subattribute);
            output = String.valueOf(value);
        } catch (Exception e) {
            errorCode = 1;
            output = String.valueOf(e);
        }
        return "{\"name\": " + Json.quote(c.name) + ", \"groupid\": " + c.groupid + ", \"output\": " + Json.quote(output)
                + ", \"errorCode\": " + errorCode + ", \"millisSince1970\": " + now + ", \"pid\": " + pid
                + ", \"virtualMachineName\": " + Json.quote(vmName) + "}";
    }

    private Target self() {
        return new Target(ownPid, ownName, ManagementFactory.getPlatformMBeanServer());
    }

    /** Its own JVM when the name is empty or its own; else the first JVM of this user whose name holds it. */
    private Target targetFor(String process) throws Exception {
        if (process.isEmpty() || ownName.contains(process)) return self();
        for (VirtualMachineDescriptor d : VirtualMachine.list()) {
            if (!attachable(d) || !d.displayName().contains(process)) continue;
            return attach(d);
        }
        throw new IllegalStateException("no JVM named " + process);
    }

    /**
     * Another JVM that can be reached: not this one, not one that refused
     * before, and one in this mount namespace. A JVM of another container is
     * listed too, but its attach only ends with the time-out.
     */
    private boolean attachable(VirtualMachineDescriptor d) {
        return !d.id().equals(String.valueOf(ownPid)) && !refused.contains(d.id()) && sameMountNamespace(d.id());
    }

    private static boolean sameMountNamespace(String pid) {
        try {
            return Files.readSymbolicLink(Path.of("/proc/self/ns/mnt"))
                    .equals(Files.readSymbolicLink(Path.of("/proc", pid, "ns", "mnt")));
        } catch (IOException | RuntimeException e) {
            return true;  // not told: the attach decides
        }
    }

    private Target attach(VirtualMachineDescriptor d) throws Exception {
        JMXConnector connector = attached.get(d.id());
        if (connector == null) {
            try {
                VirtualMachine vm = VirtualMachine.attach(d);
                try {
                    connector = JMXConnectorFactory.connect(new JMXServiceURL(vm.startLocalManagementAgent()));
                } finally {
                    vm.detach();
                }
            } catch (Exception e) {
                refused.add(d.id());
                throw e;
            }
            attached.put(d.id(), connector);
        }
        return new Target(Long.parseLong(d.id()), d.displayName(), connector.getMBeanServerConnection());
    }

    private String beanList() {
        List<Target> targets = new ArrayList<>();
        targets.add(self());
        try {
            for (VirtualMachineDescriptor d : VirtualMachine.list()) {
                if (!attachable(d)) continue;
                try {
                    targets.add(attach(d));
                } catch (Exception e) {
                    // a JVM that refuses the attach is left out
                }
            }
        } catch (RuntimeException e) {
            // no Attach API: the daemon's own beans only
        }
        StringBuilder b = new StringBuilder("[");
        String user = System.getProperty("user.name");
        for (Target t : targets) {
            if (b.length() > 1) b.append(',');
            b.append("{\"process\": ").append(Json.quote(t.displayName)).append(", \"pid\": \"").append(t.pid)
                    .append("\", \"user\": ").append(Json.quote(user)).append(", \"objects\": [");
            appendObjects(b, t.connection);
            b.append("]}");
        }
        return b.append(']').toString();
    }

    private static void appendObjects(StringBuilder b, MBeanServerConnection connection) {
        try {
            Set<ObjectName> names = connection.queryNames(null, null);
            boolean first = true;
            for (ObjectName name : names) {
                StringBuilder attributes = new StringBuilder();
                try {
                    for (MBeanAttributeInfo a : connection.getMBeanInfo(name).getAttributes()) {
                        if (attributes.length() > 0) attributes.append(',');
                        attributes.append(Json.quote(a.getName()));
                    }
                } catch (Exception e) {
                    continue;
                }
                if (!first) b.append(',');
                first = false;
                b.append("{\"name\": ").append(Json.quote(name.toString())).append(", \"attributes\": [")
                        .append(attributes).append("]}");
            }
        } catch (IOException e) {
            // the JVM went away: no objects
        }
    }

    private void send(int id, String text) throws IOException {
        byte[] payload = text.getBytes(StandardCharsets.UTF_8);
        ByteBuffer frame = ByteBuffer.allocate(8 + payload.length);
        frame.putInt(payload.length).putInt(id).put(payload).flip();
        while (frame.hasRemaining()) {
            if (channel.write(frame) == 0) Thread.onSpinWait();
        }
    }
}
