// Drives the web console in chromium: tabs, fields, save, status polling.
//   node console_test.mjs <base url> <output dir>
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import assert from "node:assert/strict";

const [base, outDir, mode] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });

function findChromium() {
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", 'command -v "$0"', name]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH");
}

const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
try {
  if (mode === "reload") {
    // After a restart: 加载配置 fills the form from the saved configuration,
    // the private key excepted, whose field says that one is saved.
    const page = await browser.newPage();
    await page.goto(base + "/");
    await page.click("#load");
    await page.locator("#messages", { hasText: "已加载保存的配置" }).waitFor({ timeout: 30000 });
    assert.equal(await page.inputValue("#public_key"), "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=");
    assert.equal(await page.inputValue("#endpoint"), "203.0.113.5:51820");
    assert.equal(await page.inputValue("#listen_port"), "51820");
    assert.equal(await page.inputValue("#addresses"), "10.99.0.6");
    assert.ok(await page.isChecked("#is_global"));
    assert.equal(await page.inputValue("#private_key"), "");
    assert.match(await page.getAttribute("#private_key", "placeholder"), /已保存/);
    const loaded = await (await page.request.get(base + "/api/loadwg")).text();
    assert.ok(!loaded.includes("YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB"), loaded);
    // A save with the key left empty keeps the saved one.
    await page.click("#save");
    await page.locator("#messages", { hasText: "✅ 配置已成功保存" }).waitFor({ timeout: 30000 });
    await page.screenshot({ path: outDir + "/console-loaded.png", fullPage: true });
    console.log("console reload test passed");
    process.exit(0);
  }
  const page = await browser.newPage({ viewport: { width: 900, height: 720 } });
  const requests = [];
  const origins = new Set();
  page.on("request", (r) => {
    requests.push(r.method() + " " + new URL(r.url()).pathname);
    origins.add(new URL(r.url()).origin);
  });
  await page.goto(base + "/");

  assert.equal(await page.title(), "WireGuard 配置管理");
  const active = async () => page.locator(".tab.active").innerText();
  assert.equal(await active(), "Overview");
  assert.ok(await page.locator("#panel-overview").isVisible());
  // The page starts at "0 KB"; its first poll already shows the engine's 0.
  assert.ok((await (await page.request.get(base + "/")).text()).includes('<b id="tx">0 KB</b>'));
  await page.waitForFunction(() => document.getElementById("tx").textContent === "0 B", null, { timeout: 30000 });
  assert.equal(await page.locator("#rx").innerText(), "0 B");
  assert.match(await page.locator("#messages").innerText(), /系统已启动，等待操作\.\.\./);
  // Before any apply the engine's peer is disconnected.
  assert.equal(await page.locator("#state").getAttribute("data-state"), "disconnected");
  assert.equal(await page.locator("#state-text").innerText(), "disconnected");
  assert.equal(await page.locator("#peer-endpoint").innerText(), "--");
  assert.equal(await page.locator("#try-num").innerText(), "0");
  const markerColour = () => page.locator("#state .dot").evaluate((e) => getComputedStyle(e).backgroundColor);
  const disconnectedColour = await markerColour();

  await page.click("text=Interface");
  assert.equal(await active(), "Interface");
  assert.ok(await page.locator("#panel-interface").isVisible());
  assert.ok(!(await page.locator("#panel-overview").isVisible()));
  await page.fill("#interface_name", "wg0");
  await page.fill("#listen_port", "51820");
  // The key is hidden until asked for, and hidden again on a second click.
  assert.equal(await page.getAttribute("#private_key", "type"), "password");
  await page.fill("#private_key", "YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=");
  await page.click("#private_key_toggle");
  assert.equal(await page.getAttribute("#private_key", "type"), "text");
  assert.equal(await page.inputValue("#private_key"), "YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=");
  await page.click("#private_key_toggle");
  assert.equal(await page.getAttribute("#private_key", "type"), "password");
  await page.fill("#addresses", "10.99.0.6");
  await page.fill("#dns", "8.8.8.8");
  await page.check("#is_global");

  await page.click("text=Peer");
  assert.equal(await active(), "Peer");
  assert.ok(!(await page.locator("#panel-interface").isVisible()));
  await page.fill("#public_key", "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=");
  await page.fill("#persistent_keepalive", "25");
  await page.fill("#allowed_ip", "0.0.0.0/0");
  await page.fill("#endpoint", "203.0.113.5:51820");

  await page.click("text=Overview");
  // A refused save shows the server's reason in red, and nothing that says
  // it timed out.
  await page.click("text=Peer");
  await page.fill("#public_key", "abcd");
  await page.click("text=Overview");
  await page.click("#save");
  const refused = page.locator("#messages .msg-red", { hasText: "❌ 保存失败：public_key: " });
  await refused.waitFor({ timeout: 30000 });
  assert.ok(!(await page.locator("#messages").innerText()).includes("连接超时"));
  await page.click("text=Peer");
  await page.fill("#public_key", "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=");
  await page.click("text=Overview");
  const [post] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/setwg")),
    page.click("#save"),
  ]);
  // The apply takes a while; Save stays disabled until its answer.
  assert.ok(await page.locator("#save").isDisabled());
  assert.equal(post.method(), "POST");
  assert.equal(post.headers()["content-type"], "application/json");
  const sent = JSON.parse(post.postData());
  assert.deepEqual(sent.interface, {
    interface_name: "wg0", listen_port: "51820", private_key: "YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=",
    addresses: "10.99.0.6", dns: "8.8.8.8", is_tcp: false, is_server: false, is_global: true,
  });
  assert.equal(sent.peer.endpoint, "203.0.113.5:51820");
  assert.equal(sent.peer.persistent_keepalive, "25");

  await page.locator("#messages", { hasText: "✅ 配置已成功保存" }).waitFor({ timeout: 30000 });
  assert.ok(!(await page.locator("#save").isDisabled()));
  const lines = await page.locator("#messages > div").allInnerTexts();
  assert.equal(lines[0], "正在提交配置...");
  assert.match(lines[1], /^\[.+\] ✅ 配置已成功保存$/);

  // The fake engine's counters changed with the apply; the next poll shows it.
  await page.waitForFunction(() => document.getElementById("tx").textContent !== "0 B", null, { timeout: 30000 });
  assert.equal(await page.locator("#tx").innerText(), "1.50 KB");
  assert.equal(await page.locator("#rx").innerText(), "3.00 MB");
  assert.ok(requests.filter((r) => r === "GET /api/getwg").length >= 2, requests.join(", "));

  // Every call went to the page's own origin.
  assert.deepEqual([...origins], [new URL(base).origin]);

  // Opened under the service's other name, the page talks to it there.
  const other = base.replace("127.0.0.1", "localhost");
  const page2 = await browser.newPage();
  const failed = [];
  page2.on("requestfailed", (r) => failed.push(r.url()));
  await page2.goto(other + "/");
  await page2.waitForFunction(() => document.getElementById("tx").textContent === "1.50 KB", null, { timeout: 30000 });
  assert.deepEqual(failed, []);
  await page2.close();

  // The same poll turned the marker to connected, in another colour.
  await page.waitForFunction(() => document.getElementById("state").dataset.state === "connected", null,
                             { timeout: 30000 });
  assert.equal(await page.locator("#state-text").innerText(), "connected");
  assert.notEqual(await markerColour(), disconnectedColour);
  assert.equal(await page.locator("#peer-endpoint").innerText(), "203.0.113.5:51820");
  assert.equal(await page.locator("#try-num").innerText(), "3");

  // The chart draws both rates as lines of several points; the received
  // bytes grow by 3 MB a poll, so the receive line leaves the zero baseline.
  const risen = () => {
    const pts = (id) => document.getElementById(id).getAttribute("points").trim().split(/\s+/).filter(Boolean);
    const rx = pts("chart-rx"), tx = pts("chart-tx");
    return rx.length >= 2 && tx.length === rx.length && rx.some((p) => Number(p.split(",")[1]) < 100);
  };
  await page.waitForFunction(risen, null, { timeout: 30000 });
  assert.match(await page.locator("#rx-rate").innerText(), /\/s$/);
  const box = await page.locator("#chart-rx").boundingBox();
  assert.ok(box && box.width > 0 && box.height > 0, JSON.stringify(box));

  await page.screenshot({ path: outDir + "/console.png", fullPage: true });
  await page.click("text=Interface");
  await page.screenshot({ path: outDir + "/console-interface.png", fullPage: true });

  // A phone-width window in the dark colour scheme: nothing wider than the
  // window, dark background, the marker still shown.
  const phone = await browser.newPage({ viewport: { width: 375, height: 812 }, colorScheme: "dark" });
  await phone.goto(base + "/");
  await phone.waitForFunction(() => document.getElementById("state").dataset.state === "connected", null,
                              { timeout: 30000 });
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  assert.equal(await phone.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(17, 24, 39)");
  assert.ok(await phone.locator("#state .dot").isVisible());
  await phone.screenshot({ path: outDir + "/console-phone-dark.png", fullPage: true });
  console.log("console test passed");
} finally {
  await browser.close();
}
