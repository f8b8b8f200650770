#!/usr/bin/env python3
"""Seeds a fresh moto server for the EC2 collector tests: three instances tagged env=prod in
eu-west-1, each with an EBS root volume, one of them terminated.

Usage: moto_seed.py ENDPOINT [COUNT]   (COUNT instances, default 3; the first is terminated)
"""
import sys

import boto3


def main():
    endpoint = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    ec2 = boto3.client("ec2", region_name="eu-west-1", endpoint_url=endpoint,
                       aws_access_key_id="test", aws_secret_access_key="test")
    image = ec2.describe_images()["Images"][0]["ImageId"]
    run = ec2.run_instances(
        ImageId=image, MinCount=count, MaxCount=count, InstanceType="t2.micro",
        BlockDeviceMappings=[{"DeviceName": "/dev/sda1", "Ebs": {"VolumeSize": 8}}],
        TagSpecifications=[{"ResourceType": "instance",
                            "Tags": [{"Key": "env", "Value": "prod"}]}])
    ids = [i["InstanceId"] for i in run["Instances"]]
    ec2.terminate_instances(InstanceIds=ids[:1])
    print(" ".join(ids))


if __name__ == "__main__":
    main()
