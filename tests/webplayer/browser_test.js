'use strict';
// The player page in a real browser: headless Chromium opens the page that webplayer.so serves and
// plays the pull stream of castcore.so, both loaded by player_host. An ffmpeg-made FLV file, sent
// at its own pace by a small server with the pull stream's response head, stands in where the
// engine's stream cannot show what is checked.
//
//   node browser_test.js BIN_DIR
// BIN_DIR holds player_host, webplayer.so and castcore.so. Prints one line per check and
// "N passed, N failed".

const { chromium } = require('playwright-core');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const binDir = path.resolve(process.argv[2] || '.');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'webplayer-browser-'));
const children = new Set();
let browser = null;
let passed = 0;
let failed = 0;

// Debian's Chromium, never a downloaded one, with a fresh profile.
const launchOptions = {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
};
const kCannotPlay = 'This video format cannot be played in a browser.';
const kPullHead = 'HTTP/1.1 200 OK\r\nCache-Control: nocache\r\nContent-Type: flv-application/octet-stream\r\n' +
    'Access-Control-Allow-Origin: *\r\n\r\n';

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until(what, test, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const value = await test();
        if (value)
            return value;
        if (Date.now() > end)
            throw new Error('timed out waiting for ' + what);
        await sleep(100);
    }
}

function makeFlv(name, videoCodec, audioCodec, seconds) {
    const file = path.join(work, name);
    execFileSync('ffmpeg', ['-v', 'error', '-y',
        '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${seconds}`,
        '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${seconds}`,
        ...videoCodec, '-g', '25', ...audioCodec, '-ar', '44100',
        '-flvflags', 'no_duration_filesize', '-f', 'flv', file]);
    return fs.readFileSync(file);
}

// Splits an FLV file into its head (header and first back pointer) and its tags with their times.
function flvTags(data) {
    const headLength = data.readUInt32BE(5) + 4;
    const tags = [];
    for (let at = headLength; at + 11 <= data.length;) {
        const size = data.readUIntBE(at + 1, 3);
        const time = data.readUIntBE(at + 4, 3) | (data[at + 7] << 24);
        const end = at + 11 + size + 4;
        tags.push({ time, bytes: data.subarray(at, end) });
        at = end;
    }
    return { head: data.subarray(0, headLength), tags };
}

// Serves FLV files as the engine's pull stream does: the fixed head, then the tags at real time
// from the first. Each file ends the connection at its end. Keeps every request line it was sent.
function startStreamServer(files) {
    const requests = [];
    const sockets = new Set();
    const server = net.createServer((socket) => {
        sockets.add(socket);
        socket.on('close', () => sockets.delete(socket));
        socket.on('error', () => {});
        socket.once('data', (chunk) => {
            const line = chunk.toString('latin1').split('\r\n')[0];
            requests.push(line);
            const target = line.split(' ')[1] || '/';
            const name = Object.keys(files).find((n) => target.startsWith('/' + n));
            if (!name) {
                socket.end('HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\n\r\n');
                return;
            }
            const flv = flvTags(files[name]);
            socket.write(kPullHead);
            socket.write(flv.head);
            const start = Date.now();
            let next = 0;
            const timer = setInterval(() => {
                const now = Date.now() - start;
                while (next < flv.tags.length && flv.tags[next].time <= now)
                    socket.write(flv.tags[next++].bytes);
                if (next >= flv.tags.length) {
                    clearInterval(timer);
                    socket.end();
                }
            }, 20);
            socket.on('close', () => clearInterval(timer));
        });
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => {
            resolve({
                url: `http://127.0.0.1:${server.address().port}/`,
                requests,
                close: () => {
                    for (const s of sockets)
                        s.destroy();
                    server.close();
                },
            });
        });
    });
}

// Starts player_host for a stream address; resolves with the player page's address.
function startHost(args) {
    const child = spawn(path.join(binDir, 'player_host'), args, { cwd: binDir, stdio: ['pipe', 'pipe', 'pipe'] });
    children.add(child);
    let output = '';
    let errors = '';
    child.stderr.on('data', (d) => { errors += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
        children.delete(child);
        resolve({ code, signal });
    }));
    const ready = new Promise((resolve, reject) => {
        child.stdout.on('data', (d) => {
            output += d;
            const m = /^PLAYER (\S+)$/m.exec(output);
            if (m)
                resolve(m[1]);
        });
        exited.then((e) => reject(new Error(`player_host ended (${e.code}, ${e.signal}): ${errors}`)));
    });
    return {
        ready,
        output: () => output,
        // Stops the host as the program stops a stream; it must end cleanly (sanitizer reports
        // make it fail).
        stop: async () => {
            child.stdin.end();
            const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
            const e = await exited;
            clearTimeout(timer);
            if (e.code !== 0)
                throw new Error(`player_host ended with ${e.code} ${e.signal || ''}: ${errors}`);
        },
    };
}

async function check(name, body) {
    const started = Date.now();
    try {
        await body();
        passed++;
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
        failed++;
        console.log(`FAIL ${name}: ${error && error.stack ? error.stack : error}`);
    }
}

async function openPlayer(playerUrl, log, context = null) {
    context = context || await browser.newContext();
    const page = await context.newPage();
    page.on('console', (m) => log.push(`console ${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => log.push(`page error: ${e.message}`));
    const opened = Date.now();
    await page.goto(playerUrl, { waitUntil: 'load', timeout: 60000 });
    const loaded = Date.now() - opened;
    const frame = await (await page.waitForSelector('#flashcontent > iframe#vidpane', { timeout: 60000 })).contentFrame();
    // The frame element is there before the player's page has loaded into it.
    await frame.waitForFunction(() => document.readyState === 'complete' && document.getElementById('video') !== null,
        null, { timeout: 60000 });
    return { context, page, frame, opened, loaded };
}

function videoState(frame) {
    return frame.evaluate(() => {
        const v = document.getElementById('video');
        const m = document.getElementById('message');
        return {
            time: v.currentTime, ahead: v.buffered.length ? v.buffered.end(v.buffered.length - 1) - v.currentTime : 0, width: v.videoWidth, height: v.videoHeight, paused: v.paused,
            muted: v.muted, volume: v.volume, poster: v.poster, readyState: v.readyState,
            message: m.hidden ? '' : m.textContent, bar: document.getElementById('bar').textContent,
        };
    });
}

// Waits until the video has played past `seconds` at the given size.
async function waitForPlaying(frame, width, height, seconds, log, started = Date.now()) {
    let firstPicture = 0;
    try {
        await until(`playback past ${seconds} s`, async () => {
            const s = await videoState(frame);
            if (!firstPicture && !s.paused && s.time > 0) {
                firstPicture = Date.now() - started;
                log.push('playing: ' + JSON.stringify(s));
            }
            return s.time > seconds && s.width === width && s.height === height;
        }, 60000);
    } catch (error) {
        error.message += ': ' + JSON.stringify(await videoState(frame)) + '\n' + log.join('\n');
        throw error;
    }
    return firstPicture;
}

// With WEBPLAYER_SHOTS set to a folder, keeps pictures of the page for a person to look at.
async function screenshot(page, name) {
    if (process.env.WEBPLAYER_SHOTS)
        await page.screenshot({ path: path.join(process.env.WEBPLAYER_SHOTS, name) });
}

function bodyOf(frame) {
    return frame.evaluate(() => document.body.innerText);
}

async function main() {
    browser = await chromium.launch(launchOptions);

    // The engine's own pull stream: castcore.so in pull mode, fed by player_host.

    await check('the engine\'s AVC and AAC pull stream plays in the player page', async () => {
        const host = startHost(['--engine', '--width', '320', '--height', '240']);
        const log = [];
        try {
            const { context, page, frame, opened, loaded } = await openPlayer(await host.ready, log);
            const stream = /^STREAM (\S+)$/m.exec(host.output())[1];
            const field = await page.inputValue('#flv_url');
            if (field !== stream)
                throw new Error(`field holds ${field}, not ${stream}`);
            const size = await page.evaluate(() => [document.getElementById('vidpane').width, document.getElementById('vidpane').height]);
            if (size.join('x') !== '320x255')
                throw new Error('player size ' + size);
            const firstPicture = await waitForPlaying(frame, 320, 240, 3, log, opened);
            console.log(`     page loaded after ${loaded} ms, playing from ${firstPicture} ms`);
            const s = await videoState(frame);
            if (!s.poster.endsWith('/graphic.jpg') || s.volume !== 1 || s.muted)
                throw new Error('player settings: ' + JSON.stringify(s));
            await screenshot(page, 'engine-avc-aac.png');
            await context.close();
        } finally {
            await host.stop();
        }
    });

    // Desktop browsers let sound start only after the viewer has used the page: the player starts
    // without sound, and the first click turns it on. Headless Chromium driven this way allows
    // sound at once whatever its autoplay switch says (and counts the page as used), so the
    // page's play() is given that rule here.
    await check('the engine\'s AVC and MP3 play, without sound until a click where autoplay needs one', async () => {
        const host = startHost(['--engine', '--audio-codec', '0']);
        const strict = await browser.newContext();
        await strict.addInitScript(() => {
            let used = false;
            addEventListener('pointerdown', () => { used = true; }, true);
            addEventListener('keydown', () => { used = true; }, true);
            const play = HTMLMediaElement.prototype.play;
            HTMLMediaElement.prototype.play = function () {
                if (!this.muted && !used)
                    return Promise.reject(new DOMException('play() needs a user gesture', 'NotAllowedError'));
                return play.call(this);
            };
        });
        const log = [];
        try {
            const { frame } = await openPlayer(await host.ready, log, strict);
            await waitForPlaying(frame, 320, 240, 3, log);
            let s = await videoState(frame);
            if (!s.muted || s.bar !== 'Click the player to turn the sound on.')
                throw new Error('not started without sound: ' + JSON.stringify(s));
            await frame.click('#video', { position: { x: 160, y: 100 } });
            await until('sound', async () => { s = await videoState(frame); return !s.muted && s.volume === 1; }, 30000)
                .catch((e) => { throw new Error(e.message + ': ' + JSON.stringify(s)); });
            // The click did not pause the picture.
            const time = s.time;
            await until('playing on', async () => { s = await videoState(frame); return !s.paused && s.time > time + 0.5; }, 30000)
                .catch((e) => { throw new Error(e.message + ': ' + JSON.stringify(s)); });
        } finally {
            await strict.close();
            await host.stop();
        }
    });

    await check('the engine\'s H.263 stream shows the default picture and says it cannot be played', async () => {
        const host = startHost(['--engine', '--video-codec', '0', '--audio-codec', '0']);
        const log = [];
        try {
            const { context, page, frame } = await openPlayer(await host.ready, log);
            await until('the sentence', async () => (await videoState(frame)).message === kCannotPlay, 30000)
                .catch(async (e) => { throw new Error(e.message + JSON.stringify(await videoState(frame)) + log.join('\n')); });
            const s = await videoState(frame);
            if (!s.poster.endsWith('/graphic.jpg') || s.readyState !== 0)
                throw new Error('not the default picture: ' + JSON.stringify(s));
            if (!(await bodyOf(frame)).includes(kCannotPlay))
                throw new Error('the sentence is not shown');
            await screenshot(page, 'engine-h263.png');
            await context.close();
        } finally {
            await host.stop();
        }
    });

    // A stand-in for what the engine's stream never does by itself: end, and tell which address
    // it was asked for.
    const streams = await startStreamServer({
        'avc-aac.flv': makeFlv('avc-aac.flv', ['-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p'], ['-c:a', 'aac', '-b:a', '64k'], 6),
    });
    try {
        await check('the player connects again when the stream ends', async () => {
            const host = startHost(['--stream', streams.url + 'avc-aac.flv']);
            const log = [];
            try {
                const { context, frame } = await openPlayer(await host.ready, log);
                await waitForPlaying(frame, 320, 240, 3, log);
                const before = streams.requests.length;
                await until('a new connection after the end of the stream', () => streams.requests.length > before, 30000);
                await waitForPlaying(frame, 320, 240, 1, log);
                await context.close();
            } finally {
                await host.stop();
            }
        });

        await check('an address typed into the field reaches the stream server whole', async () => {
            const host = startHost(['--stream', streams.url + 'avc-aac.flv']);
            const log = [];
            try {
                const { context, page } = await openPlayer(await host.ready, log);
                const typed = streams.url + 'avc-aac.flv?name=a&b=<i>"c"\'d\'&loopTrack=no&x=%41';
                await page.fill('#flv_url', typed);
                const before = streams.requests.length;
                await page.click('input[value="Create"]');
                const expected = (() => { const u = new URL(typed); return `GET ${u.pathname}${u.search} HTTP/1.1`; })();
                await until('the typed address', () => streams.requests.slice(before).includes(expected), 30000)
                    .catch((e) => { throw new Error(`${e.message}: ${expected} not in ${JSON.stringify(streams.requests.slice(before))}`); });
                await context.close();
            } finally {
                await host.stop();
            }
        });
    } finally {
        streams.close();
    }
}

async function cleanup() {
    if (browser)
        await browser.close().catch(() => {});
    browser = null;
    for (const child of children)
        child.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
}

const watchdog = setTimeout(() => {
    console.log('FAIL the browser test did not finish in time');
    cleanup().finally(() => process.exit(1));
}, 360000);

main()
    .catch((error) => {
        failed++;
        console.log(`FAIL ${error && error.stack ? error.stack : error}`);
    })
    .finally(async () => {
        clearTimeout(watchdog);
        await cleanup();
        console.log(`${passed} passed, ${failed} failed`);
        process.exit(failed ? 1 : 0);
    });
