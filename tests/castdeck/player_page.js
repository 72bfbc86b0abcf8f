'use strict';
// Opens the player page in headless Chromium (Debian's) and waits until its video plays.
//   node player_page.js URL [SCREENSHOT]
// Prints "N passed, N failed" and exits non-zero on failure.
const { chromium } = require('playwright-core');

async function main() {
    const [url, shot] = process.argv.slice(2);
    const browser = await chromium.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync'],
    });
    try {
        const page = await browser.newPage();
        await page.goto(url, { waitUntil: 'load', timeout: 60000 });
        const frame = await (await page.waitForSelector('#flashcontent > iframe#vidpane', { timeout: 60000 })).contentFrame();
        // The frame element is there before the player's page has loaded into it.
        await frame.waitForFunction(() => document.readyState === 'complete' && document.getElementById('video') !== null,
            null, { timeout: 60000 });
        const end = Date.now() + 120000;
        let state = null;
        for (;;) {
            state = await frame.evaluate(() => {
                const v = document.getElementById('video');
                return { time: v.currentTime, width: v.videoWidth, paused: v.paused };
            });
            if (!state.paused && state.time > 1 && state.width > 0)
                break;
            if (Date.now() > end)
                throw new Error('the video does not play: ' + JSON.stringify(state));
            await new Promise((resolve) => setTimeout(resolve, 200));
        }
        if (shot)
            await page.screenshot({ path: shot });
        console.log('ok   the player page plays the stream ' + JSON.stringify(state));
        console.log('1 passed, 0 failed');
    } finally {
        await browser.close();
    }
}

const watchdog = setTimeout(() => { console.log('FAIL watchdog'); process.exit(2); }, 240000);
main().then(() => { clearTimeout(watchdog); }, (error) => {
    console.log('FAIL ' + (error && error.stack ? error.stack : error));
    console.log('0 passed, 1 failed');
    process.exit(1);
});
