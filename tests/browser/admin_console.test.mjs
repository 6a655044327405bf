// The admin console page in a real browser: Debian's Chromium driven by playwright-core,
// against the real connector binary in multi-user mode (no active user, so only the
// console runs). Run by CTest through `node --test`; TAVIX_MCP_BIN names the binary and
// TAVIX_BUILD_DIR the folder that receives the screenshot.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.TAVIX_BUILD_DIR || path.join(here, '..', '..', 'build');
const binary = process.env.TAVIX_MCP_BIN || path.join(buildDir, 'tavix-mcp');
const WAIT_MS = 15000;

let home;
let connector;
let connectorOutput;
let consoleUrl;
let port;
let browser;
let page;
const pageErrors = [];
const dialogs = [];

// Ports from the end-to-end tests' port helper (tests/e2e/ports.py), run as a program that
// answers each line with a port of its own: outside the range the kernel hands out for port 0,
// locked against the other test processes, and held until its standard input closes.
let portHolder;
let portLines;

function startPortHolder() {
  portHolder = spawn('/usr/bin/python3', [path.join(here, '..', 'e2e', 'ports.py')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  portLines = portHolder.stdout.setEncoding('utf8')[Symbol.asyncIterator]();
}

async function freePort() {
  portHolder.stdin.write('\n');
  let text = '';
  while (!text.includes('\n')) {
    const { value, done } = await portLines.next();
    if (done) throw new Error('the port helper ended (status ' + portHolder.exitCode + ') without a port');
    text += value;
  }
  return Number(text.trim());
}

function usersDir() {
  return path.join(home, '.mcp-client', 'default');
}

// A started connector with everything it prints collected, and a promise of how it ended
// (resolved once its output is read to the end).
function startConnector(env) {
  const child = spawn(binary, [], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '', status: null, signal: null };
  child.stdout.setEncoding('utf8').on('data', (chunk) => {
    output.stdout += chunk;
  });
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    output.stderr += chunk;
  });
  output.ended = new Promise((resolve) =>
    child.once('close', (status, signal) => {
      output.status = status;
      output.signal = signal;
      resolve();
    }),
  );
  return { child, output };
}

function describe(output) {
  const how = output.status !== null || output.signal !== null
    ? 'exit status ' + output.status + (output.signal ? ', signal ' + output.signal : '')
    : 'still running';
  return '(' + how + ')\n--- stdout:\n' + output.stdout + '\n--- stderr:\n' + output.stderr;
}

// Resolves with the console address once the connector has written it (the console
// writes it when its port is bound), or with null when the connector ended first; rejects
// when neither happens within WAIT_MS.
function waitForConsoleAddress(child, output) {
  const file = path.join(usersDir(), 'admin_url');
  let ended = false;
  output.ended.then(() => {
    ended = true;
  });
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + WAIT_MS;
    const check = () => {
      if (fs.existsSync(file)) return resolve(fs.readFileSync(file, 'utf8').trim());
      if (ended) return resolve(null);
      if (Date.now() > deadline) {
        return reject(new Error('no console address in ' + file + ' within ' + WAIT_MS + ' ms ' + describe(output)));
      }
      setTimeout(check, 50);
    };
    check();
  });
}

// Starts the connector on a console port chosen for it and waits for its console address.
// A program outside the tests may still bind the port first: the connector then reports it
// taken and ends, and the choice of the port is redone (three starts in all).
async function startWithConsole(makeEnv) {
  const taken = [];
  for (let attempt = 0; attempt < 3; attempt++) {
    const chosen = await freePort();
    const started = startConnector(makeEnv(chosen));
    const address = await waitForConsoleAddress(started.child, started.output);
    if (address !== null) return { ...started, port: chosen, address };
    const takenLine = "error while attempting to bind on address ('127.0.0.1', " + chosen + '): Address already in use';
    if (!started.output.stderr.includes(takenLine)) {
      throw new Error('the connector ended before its console listened ' + describe(started.output));
    }
    taken.push(describe(started.output));
  }
  throw new Error('the console port was taken by another program in each of 3 starts, each on a port of its own:\n' +
    taken.join('\n'));
}

function readUsersFile() {
  return JSON.parse(fs.readFileSync(path.join(usersDir(), 'user_config.json'), 'utf8'));
}

const toast = () => page.getByTestId('toast');
const row = (userId) => page.getByTestId('user-row-' + userId);
const userDialog = () => page.getByTestId('user-dialog');
const deleteDialog = () => page.getByTestId('delete-dialog');

async function expectToast(text, kind) {
  await toast().filter({ hasText: text }).waitFor({ timeout: WAIT_MS });
  assert.equal(await toast().count(), 1, 'one message at a time');
  assert.equal(await toast().textContent(), text);
  assert.equal(await toast().getAttribute('data-kind'), kind);
}

async function expectCards(total, active, inactive) {
  await page.waitForFunction(
    ([t, a, i]) =>
      document.querySelector('[data-testid=card-total]').textContent === t &&
      document.querySelector('[data-testid=card-active]').textContent === a &&
      document.querySelector('[data-testid=card-inactive]').textContent === i,
    [String(total), String(active), String(inactive)],
    { timeout: WAIT_MS },
  );
}

async function isOpen(dialog) {
  return dialog.evaluate((node) => getComputedStyle(node).display !== 'none');
}

async function fillUserForm(name, login, password) {
  await page.getByTestId('field-display-name').fill(name);
  await page.getByTestId('field-onec-username').fill(login);
  await page.getByTestId('field-onec-password').fill(password);
}

// Adds a user through the add dialog and returns its id from the users file.
async function addUser(name, login, password) {
  await page.getByTestId('add-user-button').click();
  await fillUserForm(name, login, password);
  await page.getByTestId('user-dialog-save').click();
  await expectToast('Пользователь добавлен', 'success');
  const user = readUsersFile().users.find((u) => u.onec_username === login);
  assert.ok(user, 'the users file holds the new user');
  await row(user.user_id).waitFor({ timeout: WAIT_MS });
  return user.user_id;
}

// The JSON bodies of the API requests the page sends while `action` runs.
async function captureRequests(action) {
  const seen = [];
  const listener = (request) => {
    if (request.url().includes('/api/')) {
      seen.push({
        method: request.method(),
        path: new URL(request.url()).pathname,
        body: request.postData() ? JSON.parse(request.postData()) : null,
        authorization: request.headers()['authorization'],
      });
    }
  };
  page.on('request', listener);
  try {
    await action();
  } finally {
    page.off('request', listener);
  }
  return seen;
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavix-console-'));
  startPortHolder();
  const started = await startWithConsole((chosen) => ({
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: home,
    TAVIX_CONFIG_DIR: path.join(home, 'tavix-config'),
    LANG: 'C.UTF-8',
    MCP_USER_MODE: 'multi',
    MCP_ADMIN_PORT: String(chosen),
    MCP_ONEC_URL: 'http://127.0.0.1:9/base',
    MCP_ERP_TYPE: '8dot3bukh',
    MCP_ACTIVATION_URL: 'http://127.0.0.1:9/tunnel',
  }));
  connector = started.child;
  connectorOutput = started.output;
  port = started.port;
  consoleUrl = started.address;
  assert.match(consoleUrl, new RegExp('^http://127\\.0\\.0\\.1:' + port + '\\?token=[A-Za-z0-9_-]{32}$'));

  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 1200, height: 800 } });
  // The page must load nothing from any other host.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.host !== '127.0.0.1:' + port) {
      pageErrors.push('request to another host: ' + url.href);
      return route.abort();
    }
    return route.continue();
  });
  // The page's timers run on a clock the tests can stop and advance; until one does,
  // it follows real time.
  await context.clock.install();
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(consoleUrl);
});

// Resolves true when `promise` settles within `ms`, false otherwise.
function settlesWithin(promise, ms) {
  let timer;
  return Promise.race([
    promise.then(() => true),
    new Promise((resolve) => {
      timer = setTimeout(() => resolve(false), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

after(async () => {
  try {
    if (browser) await browser.close();
    if (connector && connectorOutput.status === null && connectorOutput.signal === null) {
      connector.kill('SIGTERM');
      if (!(await settlesWithin(connectorOutput.ended, WAIT_MS))) {
        connector.kill('SIGKILL');
        throw new Error('the connector still ran ' + WAIT_MS + ' ms after SIGTERM ' + describe(connectorOutput));
      }
    }
  } finally {
    if (portHolder) portHolder.stdin.end();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  }
});

test('the empty page shows the instance, the counts and the first-user button', async () => {
  assert.equal(await page.title(), 'TAVIX - Управление пользователями (По умолчанию)');
  assert.equal(await page.getByTestId('instance-badge').textContent(), '📦 По умолчанию');
  assert.equal(
    (await page.getByTestId('info-line').textContent()).trim(),
    'Экземпляр: default | Режим: multi-user | Порт: ' + port,
  );
  await page.getByTestId('users-empty').waitFor({ timeout: WAIT_MS });
  assert.match(await page.getByTestId('users-empty').textContent(), /Нет добавленных пользователей/);
  await expectCards(0, 0, 0);
});

test('adding through the first-user button: toast, row, cards, users file', async () => {
  const requests = await captureRequests(async () => {
    await page.getByTestId('add-first-user-button').click();
    assert.equal(await isOpen(userDialog()), true);
    assert.equal(await page.getByTestId('user-dialog-title').textContent(), 'Добавить пользователя');
    assert.equal(await page.getByTestId('password-hint').textContent(), 'Пароль будет зашифрован и сохранён локально');
    await fillUserForm('Иванов Иван', 'ivanov', 'пароль-1');
    await page.getByTestId('user-dialog-save').click();
    await expectToast('Пользователь добавлен', 'success');
  });
  const post = requests.find((r) => r.method === 'POST');
  assert.deepEqual(post.body, { display_name: 'Иванов Иван', onec_username: 'ivanov', onec_password: 'пароль-1' });
  for (const r of requests) assert.equal(r.authorization, 'Bearer ' + new URL(consoleUrl).searchParams.get('token'));
  assert.equal(await isOpen(userDialog()), false);
  const user = readUsersFile().users[0];
  assert.equal(user.display_name, 'Иванов Иван');
  assert.ok(!JSON.stringify(readUsersFile()).includes('пароль-1'), 'no password in the users file');
  const r = row(user.user_id);
  await r.waitFor({ timeout: WAIT_MS });
  const cells = await r.locator('td').allTextContents();
  assert.deepEqual(cells.slice(0, 5), ['Иванов Иван', 'ivanov', user.user_id.slice(0, 8) + '...', 'Активен', '—']);
  await expectCards(1, 1, 0);
});

test('a duplicate 1C name shows the console refusal and keeps the dialog with the values typed', async () => {
  await page.getByTestId('add-user-button').click();
  await fillUserForm('Другой Иванов', 'IVANOV', 'x');
  await page.getByTestId('user-dialog-save').click();
  await expectToast("Пользователь с именем 'IVANOV' уже существует", 'error');
  assert.equal(await isOpen(userDialog()), true);
  assert.equal(await page.getByTestId('field-display-name').inputValue(), 'Другой Иванов');
  assert.equal(await page.getByTestId('field-onec-username').inputValue(), 'IVANOV');
  assert.equal(readUsersFile().users.length, 1);
});

test('Escape, the backdrop, Cancel and × close the dialog; a click inside it does not', async () => {
  const closers = [
    ['Escape', () => page.keyboard.press('Escape')],
    ['backdrop', () => userDialog().click({ position: { x: 5, y: 5 } })],
    ['Отмена', () => page.getByTestId('user-dialog-cancel').click()],
    ['×', () => page.getByTestId('user-dialog-close').click()],
  ];
  for (const [name, close] of closers) {
    if (!(await isOpen(userDialog()))) await page.getByTestId('add-user-button').click();
    await page.getByTestId('user-dialog-title').click();
    assert.equal(await isOpen(userDialog()), true, 'a click inside the box keeps it open');
    await close();
    assert.equal(await isOpen(userDialog()), false, name + ' closes the dialog');
  }
});

test('editing sends the password only when one was typed', async () => {
  const userId = readUsersFile().users[0].user_id;
  const edit = () => row(userId).getByTestId('edit-user').click();

  let requests = await captureRequests(async () => {
    await edit();
    await page.getByTestId('user-dialog-title').filter({ hasText: 'Редактировать пользователя' }).waitFor();
    assert.equal(await page.getByTestId('field-display-name').inputValue(), 'Иванов Иван');
    assert.equal(await page.getByTestId('field-onec-password').inputValue(), '');
    assert.equal(await page.getByTestId('password-hint').textContent(), 'Оставьте пустым, чтобы сохранить текущий пароль');
    await page.getByTestId('field-display-name').fill('Иванов И.');
    await page.getByTestId('user-dialog-save').click();
    await expectToast('Пользователь обновлён', 'success');
  });
  let put = requests.find((r) => r.method === 'PUT');
  assert.equal(put.path, '/api/users/' + userId);
  assert.deepEqual(put.body, { display_name: 'Иванов И.', onec_username: 'ivanov' });
  await row(userId).getByText('Иванов И.').waitFor({ timeout: WAIT_MS });
  // The first save's message may still be shown: take it away, so that the same text
  // found below is the second save's own.
  await page.evaluate(() => document.querySelectorAll('[data-testid=toast]').forEach((t) => t.remove()));

  requests = await captureRequests(async () => {
    await edit();
    await page.getByTestId('user-dialog-title').filter({ hasText: 'Редактировать пользователя' }).waitFor();
    await page.getByTestId('field-onec-password').fill('новый');
    await page.getByTestId('user-dialog-save').click();
    await expectToast('Пользователь обновлён', 'success');
  });
  put = requests.find((r) => r.method === 'PUT');
  assert.deepEqual(put.body, { display_name: 'Иванов И.', onec_username: 'ivanov', onec_password: 'новый' });
});

test('disabling and enabling flip the badge, the button and the counts', async () => {
  const userId = readUsersFile().users[0].user_id;
  const toggle = row(userId).getByTestId('toggle-user');
  assert.equal(await toggle.textContent(), '⏸️');
  await toggle.click();
  await expectToast('Пользователь отключён', 'success');
  await expectCards(1, 0, 1);
  assert.equal(await row(userId).getByTestId('user-status').textContent(), 'Отключён');
  assert.equal(await toggle.textContent(), '▶️');
  assert.equal(readUsersFile().users[0].is_active, false);

  await toggle.click();
  await expectToast('Пользователь активирован', 'success');
  await expectCards(1, 1, 0);
  assert.equal(await row(userId).getByTestId('user-status').textContent(), 'Активен');
  assert.equal(await toggle.textContent(), '⏸️');
});

test('a hostile display name shows literally, runs nothing, and its row acts on its user', async () => {
  const hostile = `<img src=x onerror=alert(1)>'"\\`;
  const userId = await addUser(hostile, 'hostile', 'p');
  const r = row(userId);
  assert.equal(await r.locator('.user-name').textContent(), hostile);
  assert.equal(await page.locator('img').count(), 0);

  // The row's buttons act on that user alone.
  await r.getByTestId('edit-user').click();
  await page.getByTestId('user-dialog-title').filter({ hasText: 'Редактировать пользователя' }).waitFor();
  assert.equal(await page.getByTestId('field-display-name').inputValue(), hostile);
  assert.equal(await page.getByTestId('field-user-id').inputValue(), userId);
  await page.keyboard.press('Escape');
  await r.getByTestId('toggle-user').click();
  await expectToast('Пользователь отключён', 'success');
  await expectCards(2, 1, 1);
  const stored = readUsersFile().users;
  assert.deepEqual(
    stored.map((u) => [u.onec_username, u.is_active]),
    [['ivanov', true], ['hostile', false]],
  );

  await r.getByTestId('delete-user').click();
  assert.equal(await isOpen(deleteDialog()), true);
  assert.equal(await page.getByTestId('delete-user-name').textContent(), hostile);
  assert.equal(
    (await page.getByTestId('delete-dialog-text').textContent()).trim(),
    'Вы уверены, что хотите удалить пользователя ' + hostile + '?',
  );
  await page.screenshot({ path: path.join(buildDir, 'admin-console-delete-dialog.png'), animations: 'disabled' });
  const requests = await captureRequests(async () => {
    await page.getByTestId('delete-dialog-confirm').click();
    await expectToast('Пользователь удалён', 'success');
  });
  assert.deepEqual(
    requests.filter((q) => q.method === 'DELETE').map((q) => q.path),
    ['/api/users/' + userId],
  );
  assert.equal(await isOpen(deleteDialog()), false);
  await r.waitFor({ state: 'detached', timeout: WAIT_MS });
  assert.equal(readUsersFile().users.length, 1);
  assert.deepEqual(dialogs, [], 'no script of the name ran');
});

test('the delete dialog closes with Escape and the backdrop without deleting', async () => {
  const userId = readUsersFile().users[0].user_id;
  for (const close of [() => page.keyboard.press('Escape'), () => deleteDialog().click({ position: { x: 5, y: 5 } })]) {
    await row(userId).getByTestId('delete-user').click();
    assert.equal(await isOpen(deleteDialog()), true);
    await page.getByTestId('delete-dialog-text').click();
    assert.equal(await isOpen(deleteDialog()), true);
    await close();
    assert.equal(await isOpen(deleteDialog()), false);
  }
  assert.equal(readUsersFile().users.length, 1);
});

test('a message stays three seconds; a second one replaces it and stays its own three seconds', async () => {
  const userId = readUsersFile().users[0].user_id;
  const toggle = row(userId).getByTestId('toggle-user');
  // The page's time stands still from here; it moves only as far as the test advances it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  try {
    await toggle.click();
    await expectToast('Пользователь отключён', 'success');
    // The message comes before the list is drawn again: the second press waits for the
    // redrawn row, or it would press the old button and disable the user once more.
    await row(userId).getByText('Отключён').waitFor({ timeout: WAIT_MS });
    await page.clock.runFor(2000);
    assert.deepEqual(await toast().allTextContents(), ['Пользователь отключён'], 'still shown after two seconds');

    await toggle.click();
    await expectToast('Пользователь активирован', 'success');
    // Three seconds after the first message: the first one's end must not take the second.
    await page.clock.runFor(1500);
    assert.deepEqual(await toast().allTextContents(), ['Пользователь активирован']);
    await page.clock.runFor(1499);
    assert.deepEqual(await toast().allTextContents(), ['Пользователь активирован'], 'shown until its three seconds end');
    await page.clock.runFor(1);
    assert.equal(await toast().count(), 0, 'gone when its three seconds end');
  } finally {
    await page.clock.resume();
  }
});

// What the page shows of each way its requests can fail, the console's answers replaced in
// the browser: the message, and nothing else on the page changed (the list keeps its content,
// a dialog open before stays open with what was typed, a closed one stays closed).
test('every failed request shows its own message and leaves the rest of the page as it was', async () => {
  const userId = readUsersFile().users[0].user_id;
  const usersPath = '/api/users';
  const userPath = '/api/users/' + userId;
  const ABORT = 'abort';
  const json = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const plain500 = { status: 500, contentType: 'text/plain; charset=utf-8', body: 'Internal Server Error' };

  // The browser's own words for a request that got no answer and for an answer that is not JSON.
  await page.route((url) => url.pathname === '/api/no-answer', (route) => route.abort());
  const noAnswer = await page.evaluate(() => fetch('/api/no-answer').then(() => '', (e) => e.message));
  const notJson = await page.evaluate(() => new Response('Internal Server Error').json().then(() => '', (e) => e.message));
  await page.unrouteAll({ behavior: 'wait' });
  assert.ok(noAnswer !== '' && notJson !== '', 'the browser names both failures');

  const openAdd = async () => {
    await page.getByTestId('add-user-button').click();
    await fillUserForm('Новый Пользователь', 'new-login', 'p-1');
  };
  const openEdit = async () => {
    await row(userId).getByTestId('edit-user').click();
    await page.getByTestId('user-dialog-title').filter({ hasText: 'Редактировать пользователя' }).waitFor();
    await page.getByTestId('field-display-name').fill('Иванов Изменённый');
    await page.getByTestId('field-onec-password').fill('новый-2');
  };
  const openDelete = async () => {
    await row(userId).getByTestId('delete-user').click();
    assert.equal(await isOpen(deleteDialog()), true);
  };
  const save = () => page.getByTestId('user-dialog-save').click();
  const toggle = () => row(userId).getByTestId('toggle-user').click();
  const edit = () => row(userId).getByTestId('edit-user').click();
  const confirm = () => page.getByTestId('delete-dialog-confirm').click();
  // The list is loaded again only after a change that succeeded: the toggle's answer is a
  // success here (the console sees nothing), and the reload that follows is the one that fails.
  const toggled = ['PUT', userPath, json(200, { success: true })];

  // [what, the answers replaced ([method, path, answer]), set-up, action, message]
  const cases = [
    ['list refused', [toggled, ['GET', usersPath, json(401, { detail: 'Неверный токен доступа' })]], null, toggle,
      'Ошибка загрузки пользователей'],
    ['list without an answer', [toggled, ['GET', usersPath, ABORT]], null, toggle, 'Ошибка загрузки пользователей'],
    ['edit refused', [['GET', userPath, json(404, { detail: 'Пользователь не найден' })]], null, edit,
      'Ошибка загрузки пользователя'],
    ['edit without an answer', [['GET', userPath, ABORT]], null, edit, 'Ошибка загрузки пользователя'],
    ['edit without the user', [['GET', userPath, json(200, { success: true })]], null, edit,
      'Ошибка загрузки пользователя'],
    ['add refused with a detail', [['POST', usersPath, json(400, { detail: "Пользователь с именем 'new-login' уже существует" })]],
      openAdd, save, "Пользователь с именем 'new-login' уже существует"],
    ['add refused without a detail', [['POST', usersPath, json(400, { success: false })]], openAdd, save,
      'Ошибка сохранения'],
    ['add refused in plain text', [['POST', usersPath, plain500]], openAdd, save, 'Ошибка: ' + notJson],
    ['add without an answer', [['POST', usersPath, ABORT]], openAdd, save, 'Ошибка: ' + noAnswer],
    ['save refused with a detail', [['PUT', userPath, json(404, { detail: 'Пользователь не найден' })]], openEdit, save,
      'Пользователь не найден'],
    ['save refused without a detail', [['PUT', userPath, json(500, {})]], openEdit, save, 'Ошибка сохранения'],
    ['save refused in plain text', [['PUT', userPath, plain500]], openEdit, save, 'Ошибка: ' + notJson],
    ['save without an answer', [['PUT', userPath, ABORT]], openEdit, save, 'Ошибка: ' + noAnswer],
    ['toggle refused', [['PUT', userPath, json(500, { detail: 'не показывается' })]], null, toggle,
      'Ошибка изменения статуса'],
    ['toggle without an answer', [['PUT', userPath, ABORT]], null, toggle, 'Ошибка: ' + noAnswer],
    ['delete refused', [['DELETE', userPath, json(404, { detail: 'Пользователь не найден' })]], openDelete, confirm,
      'Ошибка удаления'],
    ['delete without an answer', [['DELETE', userPath, ABORT]], openDelete, confirm, 'Ошибка: ' + noAnswer],
  ];

  // Everything on the page a failure must leave alone.
  const pageState = () =>
    page.evaluate(() => {
      const byTestId = (id) => document.querySelector('[data-testid=' + id + ']');
      const open = (id) => getComputedStyle(byTestId(id)).display !== 'none';
      return {
        list: byTestId('users-area').innerHTML,
        cards: ['card-total', 'card-active', 'card-inactive'].map((id) => byTestId(id).textContent),
        userDialog: open('user-dialog'),
        deleteDialog: open('delete-dialog'),
        title: byTestId('user-dialog-title').textContent,
        fields: ['field-display-name', 'field-onec-username', 'field-onec-password', 'field-user-id',
          'field-delete-user-id'].map((id) => byTestId(id).value),
      };
    });

  const usersBefore = JSON.stringify(readUsersFile());
  // Messages stay until the next one replaces them: the page's time stands still.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  try {
    for (const [what, answers, setUp, act, message] of cases) {
      const hits = [];
      for (const [method, apiPath, answer] of answers) {
        await page.route((url) => url.pathname === apiPath, (route) => {
          if (route.request().method() !== method) return route.fallback();
          hits.push(method + ' ' + apiPath);
          return answer === ABORT ? route.abort() : route.fulfill(answer);
        });
      }
      if (setUp) await setUp();
      const before = await pageState();
      // A message left from the case before must not pass for this one's.
      await page.evaluate(() => document.querySelectorAll('[data-testid=toast]').forEach((t) => t.remove()));
      await act();
      await expectToast(message, 'error');
      assert.deepEqual(hits, answers.map(([method, apiPath]) => method + ' ' + apiPath), what + ': the requests made');
      assert.deepEqual(await pageState(), before, what + ': nothing else changed');
      await page.unrouteAll({ behavior: 'wait' });
      await page.keyboard.press('Escape');
    }
  } finally {
    await page.unrouteAll({ behavior: 'wait' });
    await page.clock.resume();
  }
  assert.equal(JSON.stringify(readUsersFile()), usersBefore, 'no failed change reached the console');
  await expectCards(1, 1, 0);
});

test('a second user shows in the counts, and the page caused no script error or foreign request', async () => {
  await addUser('Петров Пётр', 'petrov', 'p');
  await expectCards(2, 2, 0);
  // Kept for a look by eye (the build folder), not checked.
  await page.screenshot({ path: path.join(buildDir, 'admin-console.png'), fullPage: true, animations: 'disabled' });
  assert.deepEqual(pageErrors, []);
});
