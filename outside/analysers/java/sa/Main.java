package sa;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Collection;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

/**
 * The Java analyser behind sa.js: one JSON request per line on stdin, one answer per line on
 * stdout with the request's "id".
 *
 * <pre>
 *   {"code": "status"}                          -> {"status": 2, "tasks": [], "host": "reuse"}
 *   {"type": "changedEvent", "code", "file"}    -> {"done": true}, then the file is compiled ahead
 *   {"code", "current", "file", "laterCode"}    -> {"result": [{"text": word}, ...], "status": 2}
 *                                                  or {"fallback": why} when it has no answer
 *                                                  (also when read after its "deadline", if it
 *                                                  has one: milliseconds since 1970), with
 *                                                  "error" (the exception and the top of its
 *                                                  stack) when the compiler failed
 * </pre>
 *
 * "ping" is answered "pong"; an empty line or the end of input ends the program. Before the
 * first request it writes {"ready": host} once it has compiled a first file.
 *
 * <p>VELLPORT_SA_JAVA_HOST=public keeps to the public compiler API (a new compiler context per
 * compilation); VELLPORT_SA_JAVA_THROW=1 makes every compilation throw (for tests of the
 * fallback).
 */
public final class Main {
  private static final PrintStream OUT = new PrintStream(new java.io.FileOutputStream(java.io.FileDescriptor.out), true,
      StandardCharsets.US_ASCII);
  // No file name: the warm-up reads no source root (and so no package list).
  private static final String WARM_FILE = "";
  private static final String WARM_TEXT = String.join("\n",
      "import java.util.*;",
      "import java.util.function.*;",
      "import java.util.stream.*;",
      "import java.io.*;",
      "class Warm {",
      "  private final Map<String, List<Integer>> m = new HashMap<>();",
      "  int f(String s, Object o, int[] a, StringBuilder b) throws IOException {",
      "    List<String> l = new ArrayList<>(); Set<Long> set = new HashSet<>(); Optional<String> op = Optional.empty();",
      "    Stream<String> st = l.stream().filter(x -> !x.isEmpty()).map(String::trim);",
      "    System.out.println(s.length() + a.length + Math.max(1, 2) + Integer.parseInt(s) + Objects.hashCode(o));",
      "    Iterator<String> it = l.iterator(); Thread t = Thread.currentThread(); Class<?> c = o.getClass();",
      "    return s.",
      "  }",
      "}", "");

  static final boolean DEBUG = "1".equals(System.getenv("VELLPORT_SA_JAVA_DEBUG"));

  static void log(String text) {
    System.err.println("java-sa: " + text);
  }

  /** `e` with the top of its stack, for the log. */
  static String trace(Throwable e) {
    StringBuilder b = new StringBuilder(String.valueOf(e));
    StackTraceElement[] st = e.getStackTrace();
    for (int k = 0; k < Math.min(6, st.length); k++) b.append("\n    at ").append(st[k]);
    return b.toString();
  }

  /** True when the heap's old objects, after their last collection, fill more than three quarters of it. */
  static boolean heapFull() {
    for (java.lang.management.MemoryPoolMXBean pool : java.lang.management.ManagementFactory.getMemoryPoolMXBeans()) {
      if (pool.getType() != java.lang.management.MemoryType.HEAP || !pool.isCollectionUsageThresholdSupported()) {
        continue;
      }
      java.lang.management.MemoryUsage after = pool.getCollectionUsage();
      long max = pool.getUsage().getMax();
      if (after != null && max > 0 && after.getUsed() > max * 3 / 4) return true;
    }
    return false;
  }

  private static Host chooseHost(JavaCompiler compiler, Analyser[] probe, PackageIndex index) {
    if (!"public".equals(System.getenv("VELLPORT_SA_JAVA_HOST"))) {
      try {
        Host reuse = (Host) Class.forName("sa.ReuseHost").getDeclaredConstructor().newInstance();
        Analyser a = new Analyser(reuse, index);
        // The internal classes may be missing or different: try them on a first file.
        a.analyse(WARM_FILE, WARM_TEXT.substring(0, WARM_TEXT.indexOf("s.\n") + 2), "", "\n  }\n}\n");
        a.analyse(WARM_FILE, WARM_TEXT.substring(0, WARM_TEXT.indexOf("s.\n") + 2), "le", "\n  }\n}\n");
        probe[0] = a;
        return reuse;
      } catch (Throwable e) {
        log("the compiler's reusable context is not available (" + e + "); using a new context per request");
      }
    }
    Host pub = new PublicHost(compiler);
    probe[0] = new Analyser(pub, index);
    try {
      probe[0].analyse(WARM_FILE, WARM_TEXT.substring(0, WARM_TEXT.indexOf("s.\n") + 2), "", "\n  }\n}\n");
    } catch (Throwable e) {
      log("warm-up failed: " + e);
    }
    return pub;
  }

  public static void main(String[] args) throws Exception {
    JavaCompiler compiler = ToolProvider.getSystemJavaCompiler();
    if (compiler == null) {
      log("no Java compiler in this runtime");
      System.exit(3);
    }
    // The JDK's packages are listed while the compiler warms up on a first file, which needs none.
    PackageIndex index = new PackageIndex();
    Thread lister = new Thread(index::readSystem, "packages");
    lister.start();
    Thread publicTypes = new Thread(() -> index.warmPublicTypes(compiler), "public types");
    publicTypes.setDaemon(true);
    publicTypes.start();
    Analyser[] chosen = new Analyser[1];
    chooseHost(compiler, chosen, index);
    lister.join();
    Analyser analyser = chosen[0];
    boolean throwing = "1".equals(System.getenv("VELLPORT_SA_JAVA_THROW"));
    OUT.println(Json.write(Map.of("ready", analyser.host().name())));
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    for (String raw; (raw = in.readLine()) != null; ) {
      String line = raw.trim();
      if (line.isEmpty()) break;
      if (line.equals("ping")) {
        OUT.println("pong");
        continue;
      }
      Object parsed;
      long started = System.nanoTime();
      try {
        parsed = Json.parse(line);
      } catch (IllegalArgumentException e) {
        log("skipped a line that is not JSON: " + e.getMessage());
        continue;
      }
      if (!(parsed instanceof Map) || !((Map<?, ?>) parsed).containsKey("id")) {
        log("skipped a line without an id");
        continue;
      }
      Map<?, ?> request = (Map<?, ?>) parsed;
      Map<String, Object> reply = new LinkedHashMap<>();
      Runnable after = null;
      try {
        Object code = request.get("code");
        if ("status".equals(code) && !request.containsKey("type")) {
          reply.put("status", 2);
          reply.put("tasks", List.of());
          reply.put("host", analyser.host().name());
        } else if ("changedEvent".equals(request.get("type"))) {
          reply.put("done", true);
          if (code instanceof String) {
            String file = String.valueOf(request.get("file"));
            after = () -> {
              try {
                if (!throwing) analyser.warm(file, (String) code);
              } catch (Throwable e) {
                log("cannot compile " + file + " ahead: " + trace(e));
              }
            };
          }
        } else {
          if (!(code instanceof String)) throw new IllegalArgumentException("code must be a string");
          Object cur = request.get("current");
          Object later = request.get("laterCode");
          Object file = request.get("file");
          if (throwing) throw new IllegalStateException("compilation made to throw");
          // A request whose asker has stopped waiting is not worth a compilation.
          Object deadline = request.get("deadline");
          if (deadline instanceof Double && System.currentTimeMillis() > (Double) deadline) {
            throw new Analyser.NoAnswer("asked too long ago");
          }
          Collection<String> words = analyser.analyse(file instanceof String ? (String) file : "", (String) code,
              cur instanceof String ? (String) cur : "", later instanceof String ? (String) later : "");
          List<Map<String, Object>> result = new java.util.ArrayList<>();
          for (String w : words) result.add(Map.of("text", w));
          reply.put("result", result);
          reply.put("status", 2);
        }
      } catch (Analyser.NoAnswer e) {
        if (DEBUG) log("no answer: " + e.getMessage());
        reply.put("fallback", e.getMessage());
      } catch (Throwable e) {
        // The compiler itself may fail on broken code; the caller answers from its scanner.
        String why = trace(e);
        log("cannot answer: " + why);
        reply.put("fallback", String.valueOf(e));
        reply.put("error", why);
      }
      reply.put("id", request.get("id"));
      OUT.println(Json.write(reply));
      if (DEBUG) log(String.format("answered in %.1f ms", (System.nanoTime() - started) / 1e6));
      if (after != null) after.run();
    }
    System.exit(0);
  }
}
